// The network security rule expiry and the SE group metrics switch-off,
// run by the job manager's cycle against PostgreSQL, the reference cache
// and a task queue whose "networksecuritypolicy" and "se_res_mgr" queues the
// recording stand-in serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analytics_policy.pb.h"
#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller_properties.pb.h"
#include "network_policy.pb.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "se_group.pb.h"
#include "tests/jobmanager/db/queue_fixture.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kPolicy[] = "networksecuritypolicy-1";
constexpr char kGroup[] = "serviceenginegroup-1";
constexpr char kNspEntry[] = "job-nsp";
constexpr char kSeGroupEntry[] = "job-segroup";

class PolicyJobsTest : public QueueJobTest {
 protected:
  void SetUp() override {
    QueueJobTest::SetUp();
    if (HasFatalFailure()) return;
    Truncate({"JobEntry", "ControllerProperties", "NetworkSecurityPolicy", "ServiceEngineGroup", "Cloud"});
    ControllerProperties p;
    p.set_uuid("controllerproperties-1");
    SaveRow("ControllerProperties", &p);
    // The cloud an SE group belongs to by default.
    Cloud c;
    c.set_uuid("Default-Cloud");
    c.set_name("Default-Cloud");
    c.set_vtype(CLOUD_NONE);
    c.set_tenant_uuid("admin");
    SaveRow("Cloud", &c);
  }

  struct Sub {
    JobType type;
    std::string expires_at;
    std::string metadata;
  };
  // An entry with the given subjobs, saved as its row.
  void SaveEntry(const std::string& uuid, const std::string& obj_key, const std::vector<Sub>& subs) {
    JobEntry e;
    e.set_uuid(uuid);
    e.set_name(uuid);
    e.set_obj_key(obj_key);
    e.set_tenant_uuid("admin");
    for (const Sub& s : subs) {
      SubJob* sub = e.add_subjobs();
      sub->set_type(s.type);
      sub->set_expires_at(s.expires_at);
      if (!s.metadata.empty()) sub->set_metadata(s.metadata);
    }
    // Due in this cycle, whatever the subjobs say.
    e.set_expires_at(DateToStr(kStart - absl::Minutes(1)));
    SaveRow("JobEntry", &e);
  }

  static NetworkSecurityRule Rule(const std::string& name, uint32_t index) {
    NetworkSecurityRule r;
    r.set_name(name);
    r.set_index(index);
    r.set_enable(true);
    r.mutable_match();
    r.set_action(NETWORK_SECURITY_POLICY_ACTION_TYPE_DENY);
    return r;
  }
  void SavePolicy(const std::vector<NetworkSecurityRule>& rules) {
    NetworkSecurityPolicy p;
    p.set_uuid(kPolicy);
    p.set_name("policy-name");
    p.set_tenant_uuid("admin");
    for (const auto& r : rules) *p.add_rules() = r;
    SaveRow("NetworkSecurityPolicy", &p);
  }
  std::vector<std::string> RuleNames() {
    std::vector<std::string> out;
    const NetworkSecurityPolicy policy = Stored<NetworkSecurityPolicy>("NetworkSecurityPolicy", kPolicy);
    for (const auto& r : policy.rules()) {
      out.push_back(r.name() + "#" + std::to_string(r.index()));
    }
    return out;
  }
};

const std::string kPast = DateToStr(kStart - absl::Minutes(5));
const std::string kFuture = DateToStr(kStart + absl::Minutes(30));
const std::string kLater = DateToStr(kStart + absl::Minutes(90));

TEST_F(PolicyJobsTest, NspRulesTable) {
  struct Row {
    std::string name;
    bool policy_exists;
    std::vector<Sub> subjobs;
    std::vector<std::string> rules_after;  // name#index, in order
    bool sent;
    std::vector<std::string> kept;  // metadata of the subjobs left; empty: entry deleted
    std::string expires_after;      // the entry's expires_at when kept
    std::string logged;
  };
  const std::vector<std::string> all = {"a#1", "b#2", "a#3", "a#4", "c#5"};
  const std::vector<Row> rows = {
      {"two due subjobs of one name remove the first two such rules",
       true,
       {{JOB_TYPE_NSP_RULE, kPast, "a"}, {JOB_TYPE_NSP_RULE, kLater, "c"}, {JOB_TYPE_NSP_RULE, kPast, "a"}},
       {"b#2", "a#4", "c#5"},
       true,
       {"c"},
       kLater,
       ""},
      {"a rule that no longer exists: saved unchanged and sent",
       true,
       {{JOB_TYPE_NSP_RULE, kPast, "gone"}},
       all,
       true,
       {},
       "",
       ""},
      {"nothing due: saved unchanged, sent, every subjob kept",
       true,
       {{JOB_TYPE_NSP_RULE, kLater, "a"}, {JOB_TYPE_NSP_RULE, kFuture, "b"}},
       all,
       true,
       {"a", "b"},
       kFuture,
       ""},
      {"an unreadable expiry counts as due",
       true,
       {{JOB_TYPE_NSP_RULE, "next tuesday", "c"}, {JOB_TYPE_NSP_RULE, kFuture, "b"}},
       {"a#1", "b#2", "a#3", "a#4"},
       true,
       {"b"},
       kFuture,
       "ERROR: Reading date from string: next tuesday. Error: "},
      {"expiring exactly now is not due",
       true,
       {{JOB_TYPE_NSP_RULE, DateToStr(kStart), "a"}},
       all,
       true,
       {"a"},
       DateToStr(kStart),
       ""},
      {"a missing policy: error line, nothing sent, the due subjobs dropped",
       false,
       {{JOB_TYPE_NSP_RULE, kPast, "a"}, {JOB_TYPE_NSP_RULE, kFuture, "b"}},
       {},
       false,
       {"b"},
       kFuture,
       "[ERROR] [JobEntry: job-nsp] [Obj: networksecuritypolicy-1]: record not found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"JobEntry", "NetworkSecurityPolicy"});
    standin_->Clear();
    if (r.policy_exists) {
      SavePolicy({Rule("a", 1), Rule("b", 2), Rule("a", 3), Rule("a", 4), Rule("c", 5)});
    }
    SaveEntry(kNspEntry, kPolicy, r.subjobs);

    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kNspEntry);

    EXPECT_EQ(RuleNames(), r.rules_after);
    if (r.sent) {
      std::optional<RPCRequest> req = SentUpdate("NetworkSecurityPolicyService");
      ASSERT_TRUE(req.has_value());
      ExpectNames(*req, kPolicy, "policy-name", "admin", NETWORKSECURITYPOLICY);
      EXPECT_EQ(req->resource().network_security_policy().SerializeAsString(),
                Stored<NetworkSecurityPolicy>("NetworkSecurityPolicy", kPolicy).SerializeAsString());
    } else {
      ExpectNothingSent();
    }
    std::optional<JobEntry> stored = StoredEntry(kNspEntry);
    if (r.kept.empty()) {
      EXPECT_FALSE(stored.has_value()) << "the entry should be gone";
    } else {
      ASSERT_TRUE(stored.has_value());
      std::vector<std::string> kept;
      for (const auto& s : stored->subjobs()) kept.push_back(s.metadata());
      EXPECT_EQ(kept, r.kept);
      EXPECT_EQ(stored->expires_at(), r.expires_after);
    }
    if (!r.logged.empty()) EXPECT_TRUE(Logged(log, r.logged)) << r.logged;
    jm_.reset();
  }
}

TEST_F(PolicyJobsTest, SeGroupTable) {
  struct Row {
    std::string name;
    bool group_exists;
    bool refuse_writes;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"metrics switched off, sent, entry gone", true, false, ""},
      {"a deleted group: error line, Update with empty fields, entry gone", false, false,
       "[ERROR] [JobEntry: job-segroup] [Obj: serviceenginegroup-1]: record not found"},
      {"a refused save: the service learns nothing the database lacks", true, true, "refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"JobEntry", "ServiceEngineGroup"});
    standin_->Clear();
    if (r.group_exists) {
      ServiceEngineGroup g;
      g.set_uuid(kGroup);
      g.set_name("group-name");
      g.set_tenant_uuid("admin");
      g.mutable_realtime_se_metrics()->set_enabled(true);
      g.mutable_realtime_se_metrics()->set_duration(0);
      SaveRow("ServiceEngineGroup", &g);
    }
    const ServiceEngineGroup before = Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup);
    // Several subjobs, one not due: the whole entry goes after one run.
    SaveEntry(kSeGroupEntry, kGroup,
              {{JOB_TYPE_SEGROUP_METRICS_RT, kPast, ""}, {JOB_TYPE_SEGROUP_METRICS_RT, kLater, ""}});
    if (r.refuse_writes) RefuseWrites("ServiceEngineGroup");

    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kSeGroupEntry);
    if (r.refuse_writes) AcceptWrites("ServiceEngineGroup");

    const ServiceEngineGroup after = Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup);
    const bool stored = r.group_exists && !r.refuse_writes;
    if (stored) {
      EXPECT_FALSE(after.has_realtime_se_metrics());
      ServiceEngineGroup expected = before;
      expected.clear_realtime_se_metrics();
      EXPECT_EQ(after.SerializeAsString(), expected.SerializeAsString()) << "only the metrics setting changes";
    } else {
      EXPECT_EQ(after.SerializePartialAsString(), before.SerializePartialAsString());
    }
    std::optional<RPCRequest> req = SentUpdate("SeResMgrService");
    ASSERT_TRUE(req.has_value()) << "the SE resource manager is told in every case";
    EXPECT_EQ(req->obj_type(), SERVICEENGINEGROUP);
    if (stored) {
      ExpectNames(*req, kGroup, "group-name", "admin", SERVICEENGINEGROUP);
      EXPECT_EQ(req->resource().service_engine_group().SerializeAsString(), after.SerializeAsString());
    } else {
      EXPECT_TRUE(req->has_uuid() && req->uuid().empty());
      EXPECT_TRUE(req->has_name() && req->name().empty());
      EXPECT_TRUE(req->has_tenant_uuid() && req->tenant_uuid().empty());
      EXPECT_FALSE(req->resource().has_service_engine_group());
    }
    EXPECT_FALSE(StoredEntry(kSeGroupEntry).has_value()) << "the entry lives for one run";
    if (!r.logged.empty()) EXPECT_TRUE(Logged(log, r.logged)) << r.logged;
    jm_.reset();
  }
}

// The database cannot be reached when the object is to be changed (and can
// again when the entry is written): neither entry loses its due run, no
// service is told, and the next cycle does the work.
TEST_F(PolicyJobsTest, AnUnreachableDatabaseLeavesTheEntriesDue) {
  SavePolicy({Rule("a", 1), Rule("b", 2)});
  ServiceEngineGroup g;
  g.set_uuid(kGroup);
  g.set_name("group-name");
  g.set_tenant_uuid("admin");
  g.mutable_realtime_se_metrics()->set_enabled(true);
  SaveRow("ServiceEngineGroup", &g);
  SaveEntry(kNspEntry, kPolicy, {{JOB_TYPE_NSP_RULE, kPast, "a"}, {JOB_TYPE_NSP_RULE, kLater, "b"}});
  SaveEntry(kSeGroupEntry, kGroup, {{JOB_TYPE_SEGROUP_METRICS_RT, kPast, ""}});
  const std::string nsp_before = Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString();

  struct Case {
    const char* name;
    const char* entry;
    absl::Status (*handler)(JobManager&, JobEntry&);
  };
  for (const Case& c : {Case{"network security rules", kNspEntry, ProcessNspJob},
                        Case{"SE group metrics", kSeGroupEntry, ProcessSeGroupJob}}) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    // The first handle asked for (the object's change) is missing.
    JobManager& jm = Make(MissingDbAt(0));
    JobEntry e = Stored<JobEntry>("JobEntry", c.entry);
    testing::LogCapture log;
    ASSERT_TRUE(c.handler(jm, e).ok());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "database handle not available"));
    ExpectNothingSent();
    ASSERT_TRUE(StoredEntry(c.entry).has_value()) << "the entry should stay";
    jm_.reset();
  }
  EXPECT_EQ(Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString(), nsp_before);
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"a#1", "b#2"}));
  EXPECT_TRUE(Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup).has_realtime_se_metrics());

  // Once the database answers, the next cycle removes the rule and switches
  // the metrics off.
  JobManager& jm = Make();
  RunOnce(jm, kNspEntry);
  RunOnce(jm, kSeGroupEntry);
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"b#2"}));
  EXPECT_FALSE(Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup).has_realtime_se_metrics());
  EXPECT_FALSE(StoredEntry(kSeGroupEntry).has_value());
}

// Another transaction holds the object's row: the run ends while the row
// is held (its save does not wait for the row with the worker, though the
// handle's saves would wait ten minutes), neither entry loses its due run
// and no service is told; once the row is let go, the next cycle does the
// work.
TEST_F(PolicyJobsTest, HeldRowsLeaveTheEntriesDue) {
  SavePolicy({Rule("a", 1), Rule("b", 2)});
  ServiceEngineGroup g;
  g.set_uuid(kGroup);
  g.set_name("group-name");
  g.set_tenant_uuid("admin");
  g.mutable_realtime_se_metrics()->set_enabled(true);
  SaveRow("ServiceEngineGroup", &g);
  SaveEntry(kNspEntry, kPolicy, {{JOB_TYPE_NSP_RULE, kPast, "a"}, {JOB_TYPE_NSP_RULE, kLater, "b"}});
  SaveEntry(kSeGroupEntry, kGroup, {{JOB_TYPE_SEGROUP_METRICS_RT, kPast, ""}});
  const std::string nsp_before = Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString();

  struct Case {
    const char* name;
    const char* entry;
    absl::Status (*handler)(JobManager&, JobEntry&);
    const char* model;
    const char* object;
  };
  for (const Case& c : {Case{"network security rules", kNspEntry, ProcessNspJob, "NetworkSecurityPolicy", kPolicy},
                        Case{"SE group metrics", kSeGroupEntry, ProcessSeGroupJob, "ServiceEngineGroup", kGroup}}) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    infra::DbTransaction hold = HoldRow(c.model, c.object);
    JobManager& jm = Make(PatientSaves());
    JobEntry e = Stored<JobEntry>("JobEntry", c.entry);
    testing::LogCapture log;
    absl::Status handled;
    EXPECT_TRUE(EndsWhileHeld(hold, [&] { handled = c.handler(jm, e); })) << "the save waited for the held row";
    ASSERT_TRUE(handled.ok()) << handled;
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, std::string("[ERROR] [JobEntry: ") + c.entry + "] [Obj: " + c.object +
                                                     "]: rows it needs stayed locked by another transaction for "));
    ExpectNothingSent();
    ASSERT_TRUE(StoredEntry(c.entry).has_value()) << "the entry should stay";
    jm_.reset();
    hold.Rollback();
  }
  EXPECT_EQ(Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString(), nsp_before);
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"a#1", "b#2"}));
  EXPECT_TRUE(Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup).has_realtime_se_metrics());

  JobManager& jm = Make();
  RunOnce(jm, kNspEntry);
  RunOnce(jm, kSeGroupEntry);
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"b#2"}));
  EXPECT_FALSE(Stored<ServiceEngineGroup>("ServiceEngineGroup", kGroup).has_realtime_se_metrics());
  EXPECT_FALSE(StoredEntry(kSeGroupEntry).has_value());
}

// The policy's save refused by a condition of the server (a statement
// cancelled, a disk full for a moment, a lock time-out, a relation missing
// while a database is restored, a moment read-only, a foreign key naming a
// row another writer has not stored yet), and for its own data:
// a save the server's state refused leaves the entry as it was, due again,
// and tells nobody; the next cycle removes the rule and tells the stored
// policy, once. Only a refusal of the change's own data (a check, a value
// the column cannot hold) drops the due subjob (its rule is not
// tried again), and tells nobody either.
TEST_F(PolicyJobsTest, ARefusedSaveTellsNobodyAndOnlyARefusalForGoodDropsTheRule) {
  struct Case {
    const char* state;
    bool for_good;
  };
  for (const Case c : {Case{"57014", false}, Case{"53100", false}, Case{"55P03", false}, Case{"42P01", false},
                       Case{"25006", false}, Case{"57P01", false}, Case{"23503", false}, Case{"22001", true}}) {
    const bool for_good = c.for_good;
    SCOPED_TRACE(c.state);
    Truncate({"JobEntry"});
    standin_->Clear();
    SavePolicy({Rule("a", 1), Rule("b", 2)});
    SaveEntry(kNspEntry, kPolicy, {{JOB_TYPE_NSP_RULE, kPast, "a"}, {JOB_TYPE_NSP_RULE, kLater, "b"}});
    const std::string before = Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString();
    RefuseFor("NetworkSecurityPolicy", kPolicy, c.state);
    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, kNspEntry);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-nsp] [Obj: networksecuritypolicy-1]: "));
    ExpectNothingSent();
    EXPECT_EQ(RuleNames(), (std::vector<std::string>{"a#1", "b#2"}));
    RefusalEnds();
    if (for_good) {
      // Given up: only the later rule's subjob is left.
      const JobEntry left = Stored<JobEntry>("JobEntry", kNspEntry);
      ASSERT_EQ(left.subjobs_size(), 1);
      EXPECT_EQ(left.subjobs(0).metadata(), "b");
    } else {
      EXPECT_EQ(Stored<JobEntry>("JobEntry", kNspEntry).SerializeAsString(), before);
      RunOnce(jm, kNspEntry);
      EXPECT_EQ(RuleNames(), (std::vector<std::string>{"b#2"}));
      auto req = SentUpdate("NetworkSecurityPolicyService");
      ASSERT_TRUE(req.has_value());
      EXPECT_EQ(req->resource().network_security_policy().rules_size(), 1);
    }
    jm_.reset();
  }
}

}  // namespace
}  // namespace kuv::controller::jobmanager
