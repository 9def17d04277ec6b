// The virtual service jobs against PostgreSQL, the reference cache and a
// task queue whose "virtualservice" queue the recording stand-in serves:
// expired analytics features, key rotation, and the watch, merge and stop
// of debug captures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "analytics_policy.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/model_reads.h"
#include "controller_properties.pb.h"
#include "debug_se.pb.h"
#include "dns.pb.h"
#include "infra/datastore.h"
#include "secure_channel.pb.h"
#include "tests/jobmanager/db/queue_fixture.h"
#include "tests/support/se_mount_standin.h"
#include "tests/support/worker_stack.h"
#include "vs.pb.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kVs[] = "virtualservice-1";
constexpr char kVsVip[] = "vsvip-1";
constexpr char kJob[] = "job-vs";

struct Sub {
  JobType type;
  absl::Time expires;
  std::string metadata;
  std::string expires_text = "";  // stored in place of expires when set
};

class VsJobTest : public QueueJobTest {
 protected:
  void SetUp() override {
    QueueJobTest::SetUp();
    if (HasFatalFailure()) return;
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip", "DebugVirtualService"});
    // The cloud a virtual service gets by default; a new uuid per test,
    // since the id cache of the process outlives the rows.
    static int serial = 0;
    Sql("INSERT INTO \"api_cloud\" (\"uuid\", \"name\", \"tenant_ref_id\") SELECT 'cloud-vs-" +
        std::to_string(++serial) + "', 'Default-Cloud', \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin'");
    // The profiles a virtual service refers to by default.
    Sql("INSERT INTO \"api_applicationprofile\" (\"uuid\", \"name\", \"type\", \"tenant_ref_id\") SELECT "
        "'applicationprofile-http', 'System-HTTP', 1, \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin' AND NOT "
        "EXISTS (SELECT 1 FROM \"api_applicationprofile\" WHERE \"uuid\" = 'applicationprofile-http')");
    Sql("INSERT INTO \"api_analyticsprofile\" (\"uuid\", \"name\", \"tenant_ref_id\") SELECT "
        "'analyticsprofile-default', 'System-Analytics-Profile', \"id\" FROM \"api_tenant\" WHERE \"uuid\" = 'admin' "
        "AND NOT EXISTS (SELECT 1 FROM \"api_analyticsprofile\" WHERE \"uuid\" = 'analyticsprofile-default')");
  }

  void SaveProps(std::optional<uint32_t> rotate_period) {
    ControllerProperties p;
    p.set_uuid("controllerproperties-1");
    if (rotate_period) p.set_vs_key_rotate_period(*rotate_period);
    SaveRow("ControllerProperties", &p);
  }

  static VirtualService BaseVs() {
    VirtualService vs;
    vs.set_uuid(kVs);
    vs.set_name("web-vs");
    vs.set_tenant_uuid("admin");
    vs.set_vsvip_uuid(kVsVip);
    return vs;
  }
  void SaveVsVip() {
    VsVip vip;
    vip.set_uuid(kVsVip);
    vip.set_name("web-vip");
    vip.set_tenant_uuid("admin");
    Vip* v = vip.add_vip();
    v->set_vip_id("0");
    v->mutable_ip_address()->set_addr("10.10.1.5");
    v->mutable_ip_address()->set_type(V4);
    vip.add_dns_info()->set_fqdn("web.example.com");
    vip.set_east_west_placement(true);
    SaveRow("VsVip", &vip);
  }

  template <typename T>
  std::optional<T> Stored(const std::string& model, const std::string& uuid) {
    auto m = std::make_unique<models::Model>(*models::FindModelSpec(model));
    auto txn = db().Begin();
    if (!txn.ok()) return std::nullopt;
    auto got = m->Load(*txn, uuid);
    txn->Rollback();
    if (!got.ok()) return std::nullopt;
    auto pb = m->Protobuf();
    if (pb == nullptr) return std::nullopt;
    T out;
    out.CopyFrom(*pb);
    return out;
  }

  // Stores an entry of the subjobs; its expires_at is their earliest.
  JobEntry SaveEntry(const std::vector<Sub>& subs) {
    JobEntry e;
    e.set_uuid(kJob);
    e.set_name(kJob);
    e.set_obj_key(kVs);
    e.set_tenant_uuid("admin");
    for (const Sub& s : subs) {
      SubJob* sub = e.add_subjobs();
      sub->set_type(s.type);
      sub->set_expires_at(s.expires_text.empty() ? DateToStr(s.expires) : s.expires_text);
      if (!s.metadata.empty()) sub->set_metadata(s.metadata);
    }
    JobManager::UpdateJobGlobalExpiresAt(e);
    JobEntry copy = e;
    SaveRow("JobEntry", &copy);
    return e;
  }
  // The whole stored row of the entry as text; empty when there is none.
  std::string EntryRow() {
    return Scalar("SELECT row_to_json(t)::text FROM \"api_jobentry\" t WHERE \"uuid\" = $1", {kJob});
  }
  // The stored subjobs' expiry per type.
  std::map<JobType, std::string> StoredExpiries() {
    std::map<JobType, std::string> out;
    if (auto e = Stored<JobEntry>("JobEntry", kJob)) {
      for (const SubJob& s : e->subjobs()) out[s.type()] = s.expires_at();
    }
    return out;
  }
  // Default properties, the virtual service with full client logs on, and
  // an entry whose switch-off is due.
  void SaveVsWithExpiredFullLogs() {
    SaveProps(std::nullopt);
    VirtualService vs = BaseVs();
    vs.mutable_analytics_policy()->mutable_full_client_logs()->set_enabled(true);
    SaveRow("VirtualService", &vs);
    SaveEntry({{JOB_TYPE_VS_FULL_LOGS, kStart - absl::Minutes(1), ""}});
  }
  std::vector<testing::RecordingServices::Record> Calls(const std::string& method) {
    return standin_->Records("VirtualServiceService", method);
  }
};

ClientLogFilter Filter(uint32_t index, bool enabled = true) {
  ClientLogFilter f;
  f.set_index(index);
  f.set_name("filter-" + std::to_string(index));
  f.set_enabled(enabled);
  f.set_duration(30);
  return f;
}

TEST_F(VsJobTest, ExpiredFeaturesAreSwitchedOffSavedAndSent) {
  const absl::Time due = kStart - absl::Minutes(1);
  const absl::Time later = kStart + absl::Hours(5);
  struct Row {
    std::string name;
    bool analytics;                 // the virtual service has an analytics policy
    std::vector<uint32_t> filters;  // indexes of its client log filters, all on
    std::vector<Sub> subs;
    // Expected.
    bool logs_off;                   // full client logs off, duration 0
    bool metrics_off;                // real-time metrics off, duration 0
    std::vector<uint32_t> filters_off;
    std::vector<JobType> kept;       // subjob types left in the entry; none: deleted
    std::string error;               // a text of an error line
  };
  const std::vector<Row> rows = {
      {"full logs", true, {}, {{JOB_TYPE_VS_FULL_LOGS, due, ""}}, true, false, {}, {}, ""},
      {"metrics", true, {}, {{JOB_TYPE_VS_METRICS_RT, due, ""}}, false, true, {}, {}, ""},
      {"two filters in one save", true, {1, 2, 3},
       {{JOB_TYPE_VS_UDF, due, "1"}, {JOB_TYPE_VS_UDF, due, "2"}}, false, false, {1, 2}, {}, ""},
      {"an index matching nothing", true, {1, 2}, {{JOB_TYPE_VS_UDF, due, "7"}}, false, false, {}, {}, ""},
      {"an index beyond 32 bits", true, {1, 2}, {{JOB_TYPE_VS_UDF, due, "4294967297"}}, false, false, {}, {}, ""},
      {"an index that is no number", true, {0, 1}, {{JOB_TYPE_VS_UDF, due, "one"}}, false, false, {0}, {},
       "client log filter index one is not an unsigned decimal number"},
      {"not due yet", true, {1}, {{JOB_TYPE_VS_FULL_LOGS, due, ""}, {JOB_TYPE_VS_UDF, later, "1"}}, true, false, {},
       {JOB_TYPE_VS_UDF}, ""},
      {"an expiry that does not read counts as long past", true, {}, {{JOB_TYPE_VS_FULL_LOGS, later, "", "soon"}},
       true, false, {}, {}, ""},
      {"another job type is kept even when due", true, {},
       {{JOB_TYPE_VS_FULL_LOGS, due, ""}, {JOB_TYPE_SESSION, due, ""}}, true, false, {}, {JOB_TYPE_SESSION}, ""},
      {"no analytics block", false, {},
       {{JOB_TYPE_VS_FULL_LOGS, due, ""}, {JOB_TYPE_VS_METRICS_RT, due, ""}, {JOB_TYPE_VS_UDF, due, "1"},
        {JOB_TYPE_VS_ROTATE_KEYS, later, ""}},
       false, false, {}, {JOB_TYPE_VS_ROTATE_KEYS}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip"});
    standin_->Clear();
    SaveProps(std::nullopt);
    SaveVsVip();
    VirtualService vs = BaseVs();
    if (r.analytics) {
      AnalyticsPolicy* a = vs.mutable_analytics_policy();
      a->mutable_full_client_logs()->set_enabled(true);
      a->mutable_full_client_logs()->set_duration(30);
      a->mutable_metrics_realtime_update()->set_enabled(true);
      a->mutable_metrics_realtime_update()->set_duration(30);
      for (uint32_t i : r.filters) *a->add_client_log_filters() = Filter(i);
    }
    SaveRow("VirtualService", &vs);
    const VirtualService before = *Stored<VirtualService>("VirtualService", kVs);
    SaveEntry(r.subs);

    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kJob);

    std::optional<VirtualService> after = Stored<VirtualService>("VirtualService", kVs);
    ASSERT_TRUE(after.has_value());
    VirtualService expected = before;
    if (r.analytics) {
      AnalyticsPolicy* a = expected.mutable_analytics_policy();
      if (r.logs_off) {
        a->mutable_full_client_logs()->set_enabled(false);
        a->mutable_full_client_logs()->set_duration(0);
      }
      if (r.metrics_off) {
        a->mutable_metrics_realtime_update()->set_enabled(false);
        a->mutable_metrics_realtime_update()->set_duration(0);
      }
      for (ClientLogFilter& f : *a->mutable_client_log_filters()) {
        if (std::find(r.filters_off.begin(), r.filters_off.end(), f.index()) == r.filters_off.end()) continue;
        f.set_enabled(false);
        f.set_duration(0);
      }
    }
    EXPECT_EQ(after->analytics_policy().DebugString(), expected.analytics_policy().DebugString());
    EXPECT_EQ(after->has_analytics_policy(), r.analytics);

    // One Update, carrying what was saved and the VsVip's addresses.
    ASSERT_TRUE(standin_->WaitForCount(1, std::chrono::seconds(20)));
    auto updates = Calls("Update");
    ASSERT_EQ(updates.size(), 1u);
    VirtualService sent;
    ASSERT_TRUE(updates[0].As(&sent));
    EXPECT_EQ(sent.analytics_policy().DebugString(), expected.analytics_policy().DebugString());
    ASSERT_EQ(sent.vip_size(), 1);
    EXPECT_EQ(sent.vip(0).ip_address().addr(), "10.10.1.5");
    ASSERT_EQ(sent.dns_info_size(), 1);
    EXPECT_EQ(sent.dns_info(0).fqdn(), "web.example.com");
    EXPECT_TRUE(sent.east_west_placement());
    EXPECT_EQ(after->vip_size(), 0) << "the VsVip's addresses were saved into the virtual service";
    EXPECT_TRUE(Logged(log, "Merging VsVip and Calling VirtualService Update RPC"));

    std::vector<JobType> kept;
    for (const auto& [type, expires] : StoredExpiries()) kept.push_back(type);
    EXPECT_EQ(kept, r.kept);
    EXPECT_EQ(EntryRow().empty(), r.kept.empty());
    if (!r.error.empty()) {
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: " + r.error));
    }
    for (const Sub& sub : r.subs) {
      if (sub.expires_text.empty()) continue;
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR: Reading date from string: " + sub.expires_text + ". Error: "));
    }
    jm_.reset();
  }
}

TEST_F(VsJobTest, AMissingVirtualServiceDropsTheFeatureSubjobsAndSendsNothing) {
  SaveProps(std::nullopt);
  SaveEntry({{JOB_TYPE_VS_FULL_LOGS, kStart - absl::Minutes(1), ""}});
  testing::LogCapture log;
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: record not found"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "VirtualService virtualservice-1 was not read, so no Update was sent"));
  EXPECT_TRUE(EntryRow().empty());
  EXPECT_TRUE(standin_->Records().empty());
}

// The database cannot be reached for the virtual service (and can again
// for the entry): its expired features stay due, nothing is sent, and the
// next cycle switches them off.
TEST_F(VsJobTest, AnUnreachableDatabaseKeepsTheExpiredFeaturesDue) {
  SaveVsWithExpiredFullLogs();
  {
    // The first handle asked for (the virtual service's change) is missing.
    JobManager& jm = Make(MissingDbAt(0));
    JobEntry e = *Stored<JobEntry>("JobEntry", kJob);
    testing::LogCapture log;
    ASSERT_TRUE(ProcessVsJob(jm, e).ok());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "database handle not available"));
    EXPECT_EQ(StoredExpiries(), (std::map<JobType, std::string>{{JOB_TYPE_VS_FULL_LOGS, DateToStr(kStart - absl::Minutes(1))}}));
    EXPECT_TRUE(Calls("Update").empty());
    jm_.reset();
  }
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  EXPECT_FALSE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
  EXPECT_EQ(Calls("Update").size(), 1u);
  EXPECT_TRUE(EntryRow().empty());
}

// Another transaction holds the virtual service's row, cycle after cycle:
// each run ends while the row is held (its save does not wait for the row
// with the worker, though the handle's saves would wait ten minutes), the
// expired features stay due and nothing is sent; once the row is let go,
// the next cycle switches them off.
TEST_F(VsJobTest, AHeldRowKeepsTheExpiredFeaturesDue) {
  SaveVsWithExpiredFullLogs();
  infra::DbTransaction hold = HoldRow("VirtualService", kVs);
  {
    JobManager& jm = Make(PatientSaves());
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(cycle);
      testing::LogCapture log;
      RunOnce(jm, kJob);
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: rows it needs "
                                                   "stayed locked by another transaction for "));
      EXPECT_EQ(StoredExpiries(),
                (std::map<JobType, std::string>{{JOB_TYPE_VS_FULL_LOGS, DateToStr(kStart - absl::Minutes(1))}}));
      EXPECT_TRUE(Calls("Update").empty());
      // Its one cause, said once: the save kept for later is no failed read.
      EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "was not read, so no Update was sent"));
    }
    EXPECT_TRUE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
    // Let go before the job manager's workers are joined, so that a save
    // still waiting for the row ends.
    hold.Rollback();
    jm_.reset();
  }
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  EXPECT_FALSE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
  EXPECT_EQ(Calls("Update").size(), 1u);
  EXPECT_TRUE(EntryRow().empty());
}

// The virtual service's save refused for a reason that passes: a statement
// cancelled (by its time-out, or by an operator), or the database read-only
// for a while. Nothing is switched off, so the owner is told nothing and
// the expired features stay due; once the refusal passes, a later cycle
// switches them off, stores that and sends it, once.
TEST_F(VsJobTest, ARefusalThatPassesKeepsTheExpiredFeaturesDue) {
  struct Row {
    const char* name;
    const char* code;  // "" for the read-only database
    bool cancelled = false;
  };
  for (const Row& row : {Row{"a statement cancelled", "57014"}, Row{"an operator's cancel", "57014", true},
                         Row{"a deadlock", "40P01"}, Row{"the database read-only", ""}}) {
    SCOPED_TRACE(row.name);
    Truncate({"JobEntry", "VirtualService"});
    standin_->Clear();
    SaveVsWithExpiredFullLogs();
    JobManager& jm = Make();
    testing::LogCapture log;
    if (*row.code != '\0') {
      RefuseFor("VirtualService", kVs, row.code, row.cancelled);
    } else {
      ASSERT_NO_FATAL_FAILURE(ReadOnly(true));
    }
    if (row.cancelled) {
      jm.RunCycle();
      ASSERT_NO_FATAL_FAILURE(CancelSleeping());
      ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(kJob); }));
    } else {
      RunOnce(jm, kJob);
    }
    // A read-only database refuses the job's claim already, before any of
    // its work.
    if (*row.code != '\0') {
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: "));
    } else {
      EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "[JobEntry: job-vs] [Obj Uuid: virtualservice-1]: not run now: "
                                                     "its run could not be claimed ("));
    }
    EXPECT_FALSE(Logged(log, "Merging VsVip and Calling VirtualService Update RPC"));
    ExpectNothingSent();
    EXPECT_TRUE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
    EXPECT_EQ(StoredExpiries(),
              (std::map<JobType, std::string>{{JOB_TYPE_VS_FULL_LOGS, DateToStr(kStart - absl::Minutes(1))}}));

    if (*row.code != '\0') {
      RefusalEnds();
    } else {
      ASSERT_NO_FATAL_FAILURE(ReadOnly(false));
    }
    // Within a few cycles (a kept write of the entry goes first).
    for (int cycle = 0; cycle < 4 && !EntryRow().empty(); ++cycle) RunOnce(jm, kJob);
    EXPECT_FALSE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
    ASSERT_EQ(Calls("Update").size(), 1u);
    VirtualService sent;
    ASSERT_TRUE(Calls("Update")[0].As(&sent));
    EXPECT_FALSE(sent.analytics_policy().full_client_logs().enabled());
    EXPECT_TRUE(EntryRow().empty());
    jm_.reset();
  }
}

// The virtual service's save meets a table's state (the cloud it names
// carried by two rows, which the cloud table's lost unique index let in)
// or a fault of the code (its stored row does not decode): neither refuses
// the change itself, so the expired features stay due with the error line
// naming the fault, nothing is sent, and once the rows are set right a
// later cycle switches them off, stores that and sends it, once.
TEST_F(VsJobTest, ATablesStateOrACodeFaultKeepsTheExpiredFeaturesDue) {
  struct Row {
    const char* name;
    const char* said;  // in the job's error line
    bool doubled;      // else: the row does not decode
  };
  for (const Row& row : {Row{"rows a lost index let double", "more than one stored row carries", true},
                         Row{"a stored row that does not decode", "", false}}) {
    SCOPED_TRACE(row.name);
    Truncate({"JobEntry", "VirtualService"});
    standin_->Clear();
    SaveVsWithExpiredFullLogs();
    const std::string cloud = Scalar("SELECT \"uuid\" FROM \"api_cloud\" WHERE \"id\" = (SELECT \"cloud_ref_id\" "
                                     "FROM \"api_virtualservice\" WHERE \"uuid\" = $1)",
                                     {kVs});
    ASSERT_FALSE(cloud.empty());
    absl::Cleanup mend = [&] {
      if (!row.doubled) return;
      Sql("DELETE FROM \"api_cloud\" WHERE \"uuid\" = '" + cloud +
          "' AND \"id\" <> (SELECT min(\"id\") FROM \"api_cloud\" WHERE \"uuid\" = '" + cloud + "')");
      Sql("CREATE UNIQUE INDEX IF NOT EXISTS \"api_cloud_uuid_key\" ON \"api_cloud\" (\"uuid\")");
    };
    if (row.doubled) {
      Sql("DROP INDEX \"api_cloud_uuid_key\"");
      Sql("INSERT INTO \"api_cloud\" (\"uuid\", \"name\", \"tenant_ref_id\") SELECT \"uuid\", \"name\", "
          "\"tenant_ref_id\" FROM \"api_cloud\" WHERE \"uuid\" = '" + cloud + "'");
    } else {
      Sql("UPDATE \"api_virtualservice\" SET \"pb_data\" = '\\xff'::bytea WHERE \"uuid\" = '" + std::string(kVs) + "'");
    }
    JobManager& jm = Make();
    {
      testing::LogCapture log;
      RunOnce(jm, kJob);
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, std::string("[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: ") +
                                                       (row.doubled ? "" : "the VirtualService row does not decode")))
          << "no error line names the fault";
      // Through the cached id's check, or the look-up of an uncached one.
      if (row.doubled) {
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, row.said) ||
                    log.Contains(google::GLOG_ERROR, "found multiple objects for uuid " + cloud));
      }
      ExpectNothingSent();
      EXPECT_EQ(StoredExpiries(),
                (std::map<JobType, std::string>{{JOB_TYPE_VS_FULL_LOGS, DateToStr(kStart - absl::Minutes(1))}}))
          << "the expired features were given up";
    }
    std::move(mend).Invoke();
    if (!row.doubled) {
      VirtualService vs = BaseVs();
      vs.mutable_analytics_policy()->mutable_full_client_logs()->set_enabled(true);
      SaveRow("VirtualService", &vs);
    }
    // Within a few cycles (a kept write of the entry goes first).
    for (int cycle = 0; cycle < 4 && !EntryRow().empty(); ++cycle) RunOnce(jm, kJob);
    EXPECT_FALSE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
    EXPECT_EQ(Calls("Update").size(), 1u);
    EXPECT_TRUE(EntryRow().empty());
    jm_.reset();
  }
}

// A save the database refuses for good: the expired features are given up
// with the error line, and the owner is never sent the state that was not
// stored.
TEST_F(VsJobTest, ASaveRefusedForGoodSendsTheOwnerNothing) {
  SaveVsWithExpiredFullLogs();
  RefuseWrites("VirtualService");
  testing::LogCapture log;
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  AcceptWrites("VirtualService");
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: ERROR:  refused"));
  ExpectNothingSent();
  EXPECT_TRUE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
  EXPECT_TRUE(EntryRow().empty());  // given up: not tried again
}

// Update may take up to its own time-out (30 s), longer than the 10 s of
// the other calls: a reply after 12 s is no failure.
TEST_F(VsJobTest, UpdateWaitsForASlowOwner) {
  SaveVsWithExpiredFullLogs();
  testing::RecordingServices::Answer slow = testing::RecordingServices::Answer::Reply();
  slow.delay = std::chrono::seconds(12);
  standin_->Script("VirtualServiceService", "Update", slow);
  testing::LogCapture log;
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  EXPECT_EQ(Calls("Update").size(), 1u);
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs]"));
}

// Another writer (the REST API turning real-time metrics on for a while)
// changes the entry while its job waits on the owner's Update: the job's
// commit applies only what it did to the subjobs it read, so the other
// writer's change stands. Cases: the job drops its own subjob (the row
// would go) while a subjob is added; the job re-arms a rotation while a
// subjob is added; another writer removes a subjob the job left alone.
TEST_F(VsJobTest, ACommitKeepsWhatAnotherWriterStoredMeanwhile) {
  const absl::Time due = kStart - absl::Minutes(1);
  const absl::Time later = kStart + absl::Minutes(10);
  struct Row {
    std::string name;
    std::vector<Sub> subjobs;
    // What the other writer does while the job waits: a subjob added, or
    // the one of this type removed.
    std::optional<Sub> added;
    std::optional<JobType> removed;
    std::vector<JobType> want;  // the stored subjobs' types after the job
  };
  const std::vector<Row> rows = {
      {"its own subjob dropped, another added",
       {{JOB_TYPE_VS_FULL_LOGS, due, ""}},
       Sub{JOB_TYPE_VS_METRICS_RT, later, ""},
       std::nullopt,
       {JOB_TYPE_VS_METRICS_RT}},
      {"a rotation re-armed, another added",
       {{JOB_TYPE_VS_ROTATE_KEYS, due, ""}, {JOB_TYPE_VS_FULL_LOGS, due, ""}},
       Sub{JOB_TYPE_VS_METRICS_RT, later, ""},
       std::nullopt,
       {JOB_TYPE_VS_ROTATE_KEYS, JOB_TYPE_VS_METRICS_RT}},
      {"a subjob it left alone removed",
       {{JOB_TYPE_VS_FULL_LOGS, due, ""}, {JOB_TYPE_VS_UDF, later, "3"}},
       std::nullopt,
       JOB_TYPE_VS_UDF,
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip"});
    standin_->Clear();
    SaveProps(std::nullopt);
    VirtualService vs = BaseVs();
    vs.mutable_analytics_policy()->mutable_full_client_logs()->set_enabled(true);
    SaveRow("VirtualService", &vs);
    SaveEntry(r.subjobs);
    // The owner's Update is held until the other writer has written.
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, written = false;
    standin_->OnRequest([&](const testing::RecordingServices::Record& rec) {
      if (rec.method != "Update") return;
      std::unique_lock l(mu);
      arrived = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [&] { return written; });
    });
    absl::Cleanup no_observer = [&] { standin_->OnRequest(nullptr); };
    JobManager& jm = Make();
    jm.RunCycle();
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return arrived; })) << "no Update came";
    }
    auto model = NewModel("JobEntry");
    infra::DbCache cache = Cache();
    JobEntry other;
    ASSERT_TRUE(infra::TransactForGetThenUpdate(
                    db(), cache, *model, kJob, false, false,
                    [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
                      other = *MessageOf<JobEntry>(*model);
                      if (r.added) {
                        SubJob* s = other.add_subjobs();
                        s->set_type(r.added->type);
                        s->set_expires_at(DateToStr(r.added->expires));
                      }
                      if (r.removed) {
                        for (int i = 0; i < other.subjobs_size(); ++i) {
                          if (other.subjobs(i).type() == *r.removed) other.mutable_subjobs()->DeleteSubrange(i--, 1);
                        }
                      }
                      JobManager::UpdateJobGlobalExpiresAt(other);
                      return infra::Messages{&other, nullptr};
                    })
                    .ok());
    {
      std::lock_guard l(mu);
      written = true;
    }
    cv.notify_all();
    ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(kJob); }, std::chrono::seconds(60)));
    EXPECT_FALSE(Stored<VirtualService>("VirtualService", kVs)->analytics_policy().full_client_logs().enabled());
    std::vector<JobType> types;
    if (auto e = Stored<JobEntry>("JobEntry", kJob)) {
      for (const SubJob& s : e->subjobs()) types.push_back(s.type());
      std::string earliest;
      for (const SubJob& s : e->subjobs()) {
        if (earliest.empty() || s.expires_at() < earliest) earliest = s.expires_at();
      }
      EXPECT_EQ(e->expires_at(), earliest);
    }
    EXPECT_EQ(types, r.want);
    if (r.want.empty()) EXPECT_TRUE(EntryRow().empty());
    jm_.reset();
  }
}

// Another writer adds and removes subjobs of the entries every 100 ms
// while their jobs run: each write of the other writer's stands, whatever
// the jobs commit meanwhile.
TEST_F(VsJobTest, AnotherWriterChangingTheEntriesAllTheTimeLosesNothing) {
  constexpr int kEntries = 4;
  SaveProps(std::nullopt);
  VirtualService vs = BaseVs();
  vs.mutable_analytics_policy()->mutable_full_client_logs()->set_enabled(true);
  SaveRow("VirtualService", &vs);
  auto entry_uuid = [](int i) { return std::string(kJob) + "-" + std::to_string(i); };
  for (int i = 0; i < kEntries; ++i) {
    JobEntry e = Entry(entry_uuid(i), JOB_TYPE_VS_FULL_LOGS, kStart - absl::Minutes(1), kVs);
    SaveRow("JobEntry", &e);
  }
  // The other writer: each 100 ms, in each entry, the subjob it added last
  // is replaced by a new one (its metadata numbers it), under the row's
  // lock; what it last stored in each entry is kept.
  std::map<std::string, std::string> last;  // entry -> the metadata of the writer's subjob
  std::atomic<bool> stop = false;
  std::atomic<int> writes = 0;
  std::jthread writer([&] {
    for (int n = 1; !stop; ++n) {
      for (int i = 0; i < kEntries; ++i) {
        const std::string uuid = entry_uuid(i);
        auto model = NewModel("JobEntry");
        infra::DbCache cache = Cache();
        JobEntry changed;
        const std::string mark = "w" + std::to_string(n);
        absl::Status s = infra::TransactForGetThenUpdate(
            db(), cache, *model, uuid, false, false,
            [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
              changed = *MessageOf<JobEntry>(*model);
              for (int k = 0; k < changed.subjobs_size(); ++k) {
                if (changed.subjobs(k).type() == JOB_TYPE_VS_METRICS_RT) changed.mutable_subjobs()->DeleteSubrange(k--, 1);
              }
              SubJob* sub = changed.add_subjobs();
              sub->set_type(JOB_TYPE_VS_METRICS_RT);
              sub->set_expires_at(DateToStr(kStart + absl::Minutes(10)));
              sub->set_metadata(mark);
              JobManager::UpdateJobGlobalExpiresAt(changed);
              return infra::Messages{&changed, nullptr};
            });
        if (s.ok()) {
          last[uuid] = mark;
          ++writes;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  JobManager& jm = Make();
  auto full_logs_left = [&] {
    return Scalar("SELECT count(*) FROM \"api_jobentry\" WHERE CAST(json_data -> 'subjobs' AS text) LIKE "
                  "'%JOB\\_TYPE\\_VS\\_FULL\\_LOGS%'");
  };
  // Rounds: the features come due again in every entry (a write of the
  // test's own that leaves the other writer's subjob alone), and the jobs,
  // whose Update waits 700 ms on the owner, run until each has dropped its
  // subjob (a write that met the other writer's lock is kept and tried
  // again at the next cycle).
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kEntries; ++i) {
      if (round == 0) continue;  // stored due already
      auto model = NewModel("JobEntry");
      infra::DbCache cache = Cache();
      JobEntry changed;
      ASSERT_TRUE(infra::TransactForGetThenUpdate(
                      db(), cache, *model, entry_uuid(i), false, false,
                      [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
                        changed = *MessageOf<JobEntry>(*model);
                        SubJob* sub = changed.add_subjobs();
                        sub->set_type(JOB_TYPE_VS_FULL_LOGS);
                        sub->set_expires_at(DateToStr(kStart - absl::Minutes(1)));
                        JobManager::UpdateJobGlobalExpiresAt(changed);
                        return infra::Messages{&changed, nullptr};
                      })
                      .ok());
    }
    testing::RecordingServices::Answer slow = testing::RecordingServices::Answer::Reply();
    slow.delay = std::chrono::milliseconds(700);
    for (int i = 0; i < kEntries; ++i) standin_->Script("VirtualServiceService", "Update", slow);
    const int writes_before = writes.load();
    for (int cycle = 0; cycle < 20 && full_logs_left() != "0"; ++cycle) {
      clock_->Advance(absl::Seconds(15));
      jm.RunCycle();
      for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(entry_uuid(i)); }, std::chrono::seconds(60)));
      }
    }
    EXPECT_EQ(full_logs_left(), "0");
    // The other writer wrote while the jobs ran.
    EXPECT_GT(writes.load() - writes_before, kEntries);
  }
  stop = true;
  writer.join();
  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(entry_uuid(i));
    std::optional<JobEntry> e = Stored<JobEntry>("JobEntry", entry_uuid(i));
    ASSERT_TRUE(e.has_value()) << "the other writer's subjob went with the entry";
    ASSERT_EQ(e->subjobs_size(), 1);
    EXPECT_EQ(e->subjobs(0).type(), JOB_TYPE_VS_METRICS_RT);
    EXPECT_EQ(e->subjobs(0).metadata(), last[entry_uuid(i)]);
  }
}

// A rotation that an earlier run of this due time noted on the entry's
// claim (it sent RotateKeys, then was killed or taken over before its
// re-arm was stored) is not sent again; the subjob is re-armed. Without
// the note the same entry rotates.
TEST_F(VsJobTest, ARotationNotedForThisDueTimeIsNotSentAgain) {
  for (bool noted : {true, false}) {
    SCOPED_TRACE(noted);
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip"});
    standin_->Clear();
    SaveProps(360);
    SaveRow("VirtualService", std::make_unique<VirtualService>(BaseVs()).get());
    const JobEntry e = SaveEntry({{JOB_TYPE_VS_ROTATE_KEYS, kStart - absl::Minutes(1), ""}});
    // The claim a killed run of this worker left running.
    {
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok());
      ASSERT_TRUE(txn->Exec("INSERT INTO \"kuv_job_claim\" (\"entry_uuid\", \"due_at\", \"node_uuid\", \"run_id\", "
                            "\"state\", \"as_read\", \"effects\") VALUES ($1, convert_to($2, 'UTF8'), ''::bytea, "
                            "convert_to('killed-run', 'UTF8'), 'running', ''::bytea, $3)",
                            {kJob, e.expires_at(), noted ? "rotate-keys\n" : ""})
                      .ok());
      ASSERT_TRUE(txn->Commit().ok());
    }
    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kJob);
    EXPECT_EQ(Calls("RotateKeys").size(), noted ? 0u : 1u);
    EXPECT_EQ(Logged(log, "[JobEntry: job-vs] [Obj: virtualservice-1]: RotateKeys went out already for this due "
                          "time: it is not sent again"),
              noted);
    EXPECT_TRUE(Logged(log, "[JobEntry: job-vs] [Obj Uuid: virtualservice-1]: an earlier run of this worker "
                            "(killed-run) began this job and did not end it"));
    EXPECT_GT(StoredExpiries()[JOB_TYPE_VS_ROTATE_KEYS], DateToStr(kStart));
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"kuv_job_claim\""), "0");
    jm_.reset();
  }
}

TEST_F(VsJobTest, KeyRotation) {
  const absl::Time due = kStart - absl::Minutes(1);
  const absl::Time later = kStart + absl::Hours(2);
  enum class Expiry { kRearmed, kKept, kUntouched };
  struct Row {
    std::string name;
    std::optional<uint32_t> period_before;  // set: a cycle with this period runs first
    std::optional<uint32_t> period;         // absent: the default
    absl::Time expires;
    bool vs_exists;
    bool upgrade;
    bool rpc_fails;
    double random;
    // Expected.
    bool sent;
    Expiry expiry;
    uint32_t minutes;  // the period of a re-armed subjob
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"due", std::nullopt, 720, due, true, false, false, 0.5, true, Expiry::kRearmed, 720,
       "VirtualService[web-vs virtualservice-1]: RotateKeys RPC Completed"},
      {"forced, not due, default period, low jitter", 720, std::nullopt, later, true, false, false, 0.0, true,
       Expiry::kRearmed, 360, "VirtualService[web-vs virtualservice-1]: Calling RotateKeys RPC"},
      {"forced, not due, default period, high jitter", 720, std::nullopt, later, true, false, false, 0.999, true,
       Expiry::kRearmed, 360, ""},
      {"not due, not forced", std::nullopt, 360, later, true, false, false, 0.5, false, Expiry::kKept, 0, ""},
      {"the call fails", std::nullopt, 360, due, true, false, true, 0.5, true, Expiry::kRearmed, 360,
       "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: "},
      {"missing virtual service", std::nullopt, 360, due, false, false, false, 0.5, false, Expiry::kKept, 0,
       "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: record not found"},
      {"upgrade in progress", std::nullopt, 360, due, true, true, false, 0.5, false, Expiry::kUntouched, 0,
       "Upgrade in progress. Exiting"},
      {"rotation switched off", std::nullopt, 0, due, true, false, false, 0.5, false, Expiry::kUntouched, 0,
       "vsRotateKeys disabled. Exiting"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip"});
    standin_->Clear();
    std::filesystem::remove(root_ / "var/lib/kuv/etc/se_upgrade_in_progress");
    random_ = r.random;
    VirtualService vs = BaseVs();
    vs.mutable_analytics_policy()->mutable_full_client_logs()->set_enabled(true);
    if (r.vs_exists) SaveRow("VirtualService", &vs);
    // A due feature subjob beside the rotation: it is what selects the entry
    // while rotation is switched off or an upgrade runs, and it must wait
    // with it.
    SaveEntry({{JOB_TYPE_VS_ROTATE_KEYS, r.expires, ""}, {JOB_TYPE_VS_FULL_LOGS, due, ""}});
    const std::string expiry_before = DateToStr(r.expires);

    JobManager& jm = Make();
    if (r.period_before) {
      SaveProps(r.period_before);
      jm.RunCycle();  // reads the old period; the entry runs as well
      ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(kJob); }));
      SaveEntry({{JOB_TYPE_VS_ROTATE_KEYS, r.expires, ""}, {JOB_TYPE_VS_FULL_LOGS, due, ""}});
      standin_->Clear();
    }
    SaveProps(r.period);
    const std::optional<VirtualService> vs_before = Stored<VirtualService>("VirtualService", kVs);
    const std::string row_before = EntryRow();
    if (r.upgrade) std::ofstream(root_ / "var/lib/kuv/etc/se_upgrade_in_progress") << "1";
    if (r.rpc_fails) {
      // The failed handler sends no reply: the call ends at its time-out.
      standin_->Script("VirtualServiceService", "RotateKeys",
                       testing::RecordingServices::Answer::Fail("rotation refused"));
    }
    testing::LogCapture log;
    RunOnce(jm, kJob);
    std::filesystem::remove(root_ / "var/lib/kuv/etc/se_upgrade_in_progress");

    auto rotations = Calls("RotateKeys");
    if (r.sent) {
      ASSERT_EQ(rotations.size(), 1u);
      VirtualService sent;
      ASSERT_TRUE(rotations[0].As(&sent));
      sent.DiscardUnknownFields();  // the queue's own marks
      EXPECT_EQ(sent.SerializeAsString(), vs_before->SerializeAsString());
    } else {
      EXPECT_TRUE(rotations.empty());
    }
    switch (r.expiry) {
      case Expiry::kRearmed: {
        const absl::Duration jitter = jm.Jitter(absl::Minutes(r.minutes));
        EXPECT_GE(jitter, absl::Minutes(r.minutes) * 0.8);
        EXPECT_LT(jitter, absl::Minutes(r.minutes) * 1.2);
        EXPECT_EQ(StoredExpiries()[JOB_TYPE_VS_ROTATE_KEYS], DateToStr(kStart + jitter));
        break;
      }
      case Expiry::kKept:
        EXPECT_EQ(StoredExpiries()[JOB_TYPE_VS_ROTATE_KEYS], expiry_before);
        break;
      case Expiry::kUntouched:
        EXPECT_EQ(EntryRow(), row_before);
        EXPECT_TRUE(standin_->Records().empty());
        if (vs_before) {
          EXPECT_EQ(Stored<VirtualService>("VirtualService", kVs)->SerializeAsString(), vs_before->SerializeAsString());
        }
        break;
    }
    // Rotation never drops its subjob, whatever happened.
    EXPECT_FALSE(EntryRow().empty());
    if (!r.logged.empty()) EXPECT_TRUE(Logged(log, r.logged)) << r.logged;
    if (r.rpc_fails) EXPECT_TRUE(Logged(log, "RotateKeys RPC Completed"));
    jm_.reset();
  }
}

// Debug captures: the SEs' file systems served by the stand-ins of sshfs,
// mount and fusermount, their addresses in the process's datastore on real
// redis servers, the real mergecap.
class VsCaptureJobTest : public VsJobTest {
 protected:
  static void SetUpTestSuite() {
    VsJobTest::SetUpTestSuite();
    if (stack_ != nullptr) return;
    std::string err;
    stack_ = testing::WorkerStack::Start("vs-capture-job", &err).release();
    ASSERT_NE(stack_, nullptr) << err;
    // The process's datastore finds its stores as a worker does.
    for (const std::string& e : stack_->Env()) {
      if (e.rfind("KUV_PORT_", 0) != 0) continue;
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  void SetUp() override {
    VsJobTest::SetUp();
    if (HasFatalFailure()) return;
    if (mounts_ == nullptr) {
      std::string err;
      mounts_ = testing::SeMountStandin::Install(root_, &err).release();
      ASSERT_NE(mounts_, nullptr) << err;
      std::filesystem::create_directories(root_ / "mnt/serviceengine");
      if (HaveMergecap()) std::filesystem::create_symlink("/usr/bin/mergecap", root_ / "usr/bin/mergecap");
    }
    mounts_->Reset();
    std::filesystem::remove_all(root_ / "var/lib/kuv/vs-pcap");
  }

  static bool HaveMergecap() { return std::filesystem::exists("/usr/bin/mergecap"); }

  // The SE reached at ip, its secure-channel record stored and its fixture
  // holding one progress record and a capture of `packets` packets.
  void MakeSe(const std::string& se, const std::string& ip, uint32_t captured, uint32_t configured, int packets) {
    SecureChannelMapping m;
    m.set_uuid(se);
    m.set_name(se);
    m.set_local_ip(ip);
    ASSERT_TRUE(infra::GetDatastore()->Save("securechannelmapping", se, &m, nullptr).ok());
    DebugVirtualServiceCaptureMetadata meta;
    meta.set_captured_num_pkts(captured);
    meta.set_configured_num_pkts(configured);
    meta.set_start_time(static_cast<uint64_t>(absl::ToUnixSeconds(absl::Now())));
    const std::filesystem::path dir = mounts_->SePcapDir(ip);
    std::ofstream(dir / (std::string(kVs) + ".0.progress"), std::ios::binary) << meta.SerializeAsString();
    std::ofstream(dir / (std::string(kVs) + ".0.pcap"), std::ios::binary) << testing::PcapFile(packets);
  }
  // The reference cache's SE children of the virtual service.
  void PlaceOn(const std::vector<std::string>& ses) {
    std::vector<std::string> cmd = {"dbcache.set_refs", "virtualservice", kVs, "1", "serviceengine",
                                    std::to_string(ses.size())};
    cmd.insert(cmd.end(), ses.begin(), ses.end());
    auto r = env_->cache_client()->Do(cmd);
    ASSERT_TRUE(r.ok()) << r.status();
  }
  // A capture of the virtual service that is on, complete on the one SE
  // it is placed on, and its due entry.
  void SaveCompleteCapture(const std::string& se, const std::string& ip) {
    SaveProps(std::nullopt);
    VirtualService vs = BaseVs();
    SaveRow("VirtualService", &vs);
    DebugVirtualService d;
    d.set_uuid(kVs);
    d.set_name("web-vs");
    d.set_tenant_uuid("admin");
    d.set_capture(true);
    SaveRow("DebugVirtualService", &d);
    MakeSe(se, ip, 100, 100, 2);
    PlaceOn({se});
    SaveEntry({{JOB_TYPE_DEBUGVS_PKT_CAPTURE, kStart - absl::Minutes(1), ""}});
  }
  // The merged captures and metadata files written so far.
  std::vector<std::string> Merged() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root_ / "var/lib/kuv/vs-pcap", ec)) {
      out.push_back(f.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline testing::SeMountStandin* mounts_ = nullptr;
};

TEST_F(VsCaptureJobTest, CapturesAreWatchedThenMergedAndStopped) {
  struct Se {
    uint32_t captured;
    uint32_t configured;
  };
  struct Row {
    std::string name;
    std::vector<Se> ses;
    std::string metadata;
    bool debug_row;  // the debug virtual service is stored
    // Expected.
    bool done;  // merged, stopped and dropped; else looked at again 60 s on
  };
  const std::vector<Row> rows = {
      {"no SEs", {}, "", true, false},
      {"75 %", {{50, 100}, {100, 100}}, "", true, false},
      {"99 %", {{99, 100}}, "", true, false},
      {"complete", {{100, 100}, {100, 100}}, "", true, true},
      {"beyond the configured total", {{150, 100}}, "0", true, true},
      {"finished now, whatever the progress", {{0, 100}, {0, 100}}, "1", true, true},
      {"metadata that is no number reads as 0", {{10, 100}}, "soon", true, false},
      {"finished now, no debug virtual service", {{0, 100}}, "-3", false, true},
  };
  int row_number = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ++row_number;
    Truncate({"JobEntry", "ControllerProperties", "VirtualService", "VsVip", "DebugVirtualService"});
    standin_->Clear();
    mounts_->Reset();
    std::filesystem::remove_all(root_ / "var/lib/kuv/vs-pcap");
    SaveProps(std::nullopt);
    VirtualService vs = BaseVs();
    SaveRow("VirtualService", &vs);
    if (r.debug_row) {
      DebugVirtualService d;
      d.set_uuid(kVs);
      d.set_name("web-vs");
      d.set_tenant_uuid("admin");
      d.set_capture(true);
      SaveRow("DebugVirtualService", &d);
    }
    std::vector<std::string> ses;
    for (size_t i = 0; i < r.ses.size(); ++i) {
      // SEs of their own per row: a row's mounts may stay for later looks.
      const std::string se = "se-capture-" + std::to_string(row_number) + "-" + std::to_string(i + 1);
      const std::string ip = "10.0." + std::to_string(row_number) + "." + std::to_string(i + 11);
      MakeSe(se, ip, r.ses[i].captured, r.ses[i].configured, static_cast<int>(i) + 2);
      ses.push_back(se);
    }
    PlaceOn(ses);
    SaveEntry({{JOB_TYPE_DEBUGVS_PKT_CAPTURE, kStart - absl::Minutes(1), r.metadata}});

    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kJob);

    auto stops = Calls("UpdateDebugVS");
    std::optional<DebugVirtualService> stored = Stored<DebugVirtualService>("DebugVirtualService", kVs);
    if (!r.done) {
      EXPECT_EQ(StoredExpiries()[JOB_TYPE_DEBUGVS_PKT_CAPTURE], DateToStr(kStart + absl::Seconds(60)));
      EXPECT_TRUE(stops.empty());
      EXPECT_TRUE(Merged().empty());
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(stored->capture());
      // The progress mounts stay for the next look.
      EXPECT_EQ(mounts_->MountPoints().size(), ses.size());
      jm_.reset();
      continue;
    }
    EXPECT_TRUE(EntryRow().empty()) << "the capture subjob was not dropped";
    // Merged, and every SE given back.
    EXPECT_TRUE(mounts_->MountPoints().empty());
    const std::vector<std::string> merged = Merged();
    ASSERT_EQ(merged.size(), HaveMergecap() && !ses.empty() ? 2u : 1u) << ::testing::PrintToString(merged);
    EXPECT_THAT(merged, ::testing::Contains(::testing::MatchesRegex("vs_virtualservice-1\\.[0-9]+\\.meta")));
    if (!r.debug_row) {
      EXPECT_FALSE(stored.has_value());
      EXPECT_TRUE(stops.empty()) << "UpdateDebugVS sent without a debug virtual service";
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: record not found"));
      jm_.reset();
      continue;
    }
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->capture());
    ASSERT_EQ(stops.size(), 1u);
    DebugVirtualService sent;
    ASSERT_TRUE(stops[0].As(&sent));
    EXPECT_EQ(sent.uuid(), kVs);
    EXPECT_TRUE(sent.has_capture());
    EXPECT_FALSE(sent.capture());
    if (r.metadata == "1") {
      // Finished at once: the SEs were mounted for the merge alone.
      EXPECT_EQ(mounts_->Runs("sshfs").size(), ses.size());
      EXPECT_EQ(mounts_->Runs("mount").size(), ses.size());
    }
    jm_.reset();
  }
}

// A complete capture whose debug row another transaction holds: the run
// ends while the row is held (its save does not wait for the row with the
// worker), the capture stays on and its subjob due, nothing is sent; once
// the row is let go, the next cycle stops it.
TEST_F(VsCaptureJobTest, AHeldDebugRowKeepsTheCaptureDue) {
  SaveCompleteCapture("se-capture-held", "10.0.99.11");
  {
    infra::DbTransaction hold = HoldRow("DebugVirtualService", kVs);
    JobManager& jm = Make(PatientSaves());
    testing::LogCapture log;
    RunOnce(jm, kJob);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-vs] [Obj: virtualservice-1]: rows it needs "
                                                 "stayed locked by another transaction for "));
    EXPECT_EQ(StoredExpiries(),
              (std::map<JobType, std::string>{{JOB_TYPE_DEBUGVS_PKT_CAPTURE, DateToStr(kStart - absl::Minutes(1))}}));
    EXPECT_TRUE(Calls("UpdateDebugVS").empty());
    EXPECT_TRUE(Stored<DebugVirtualService>("DebugVirtualService", kVs)->capture());
    // Let go before the workers are joined, so that a save still waiting
    // for the row ends.
    hold.Rollback();
    jm_.reset();
  }
  JobManager& jm = Make();
  RunOnce(jm, kJob);
  EXPECT_FALSE(Stored<DebugVirtualService>("DebugVirtualService", kVs)->capture());
  EXPECT_EQ(Calls("UpdateDebugVS").size(), 1u);
  EXPECT_TRUE(EntryRow().empty());
}

// A complete capture whose stop the database refuses, for now and for
// good: the capture is told stopped only once that is stored. A cancelled
// save keeps the subjob, and a later cycle stops the capture; a refusal
// for good drops the subjob and tells nothing.
TEST_F(VsCaptureJobTest, AStopNotStoredIsNeverTold) {
  for (const bool for_good : {false, true}) {
    SCOPED_TRACE(for_good ? "refused for good" : "cancelled");
    Truncate({"JobEntry", "VirtualService", "DebugVirtualService"});
    standin_->Clear();
    SaveCompleteCapture("se-capture-refused", "10.0.99.12");
    RefuseFor("DebugVirtualService", kVs, for_good ? "23514" : "57014");
    JobManager& jm = Make();
    RunOnce(jm, kJob);
    ExpectNothingSent();
    EXPECT_TRUE(Stored<DebugVirtualService>("DebugVirtualService", kVs)->capture());
    if (for_good) {
      EXPECT_TRUE(EntryRow().empty());
    } else {
      EXPECT_EQ(StoredExpiries(),
                (std::map<JobType, std::string>{{JOB_TYPE_DEBUGVS_PKT_CAPTURE, DateToStr(kStart - absl::Minutes(1))}}));
      RefusalEnds();
      RunOnce(jm, kJob);
      EXPECT_FALSE(Stored<DebugVirtualService>("DebugVirtualService", kVs)->capture());
      EXPECT_EQ(Calls("UpdateDebugVS").size(), 1u);
      EXPECT_TRUE(EntryRow().empty());
    }
    jm_.reset();
  }
}

}  // namespace
}  // namespace kuv::controller::jobmanager
