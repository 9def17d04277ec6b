// The locked-accounts job against PostgreSQL: the users, their account
// profiles and the REST API server's user table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "absl/strings/escaping.h"
#include "controller/jobmanager/handlers.h"
#include "django_internal.pb.h"
#include "tests/jobmanager/db/fixture.h"

namespace kuv::controller::jobmanager {
namespace {

class LockedAccountsTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* model : {"JobEntry", "UserActivity", "UserAccountProfile"}) {
      Sql("TRUNCATE \"" + models::FindModelSpec(model)->Table() + "\" RESTART IDENTITY");
    }
  }
  // A profile row as the web application writes it (the message holds no
  // uuid, so the model reads these rows but never saves one); returns its
  // id.
  std::string StoreProfile(std::optional<uint32_t> max) {
    static int serial = 0;
    const std::string uuid = "useraccountprofile-" + std::to_string(++serial);
    UserAccountProfile p;
    if (max) p.set_max_login_failure_count(*max);
    auto txn = db().Begin();
    EXPECT_TRUE(txn.ok());
    auto rows = txn->Query("INSERT INTO \"api_useraccountprofile\" (\"uuid\", \"slug\", \"pb_data\", "
                           "\"json_data\", \"name\") VALUES ($1, $1, decode($2, 'hex'), '{}', $1) RETURNING \"id\"",
                           {uuid, absl::BytesToHexString(p.SerializeAsString())});
    EXPECT_TRUE(rows.ok()) << rows.status();
    EXPECT_TRUE(txn->Commit().ok());
    return rows.ok() && !rows->empty() ? rows->front().at("id").value_or("") : "";
  }
  void StoreUser(const std::string& name, uint32_t failures, const std::string& last_login,
                 const std::string& profile_id) {
    UserActivity u;
    u.set_uuid("useractivity-" + name);
    u.set_name(name);
    u.set_failed_login_attempts(failures);
    u.set_last_login_timestamp(last_login);
    u.add_previous_password("old-password-of-" + name + "-secret");
    SaveRow("UserActivity", &u);
    if (!profile_id.empty()) {
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok());
      ASSERT_TRUE(txn->Exec("INSERT INTO \"permission_user\" (\"name\", \"user_profile_ref_id\") VALUES ($1, $2)",
                            {name, profile_id})
                      .ok());
      ASSERT_TRUE(txn->Commit().ok());
    }
  }
  std::optional<UserActivity> Stored(const std::string& name) {
    auto m = std::make_unique<models::Model>(*models::FindModelSpec("UserActivity"));
    auto txn = db().Begin();
    auto got = m->Load(*txn, "useractivity-" + name);
    txn->Rollback();
    if (!got.ok()) return std::nullopt;
    auto pb = m->Protobuf();
    if (pb == nullptr) return std::nullopt;
    UserActivity u;
    u.CopyFrom(*pb);
    return u;
  }
};

TEST_F(LockedAccountsTest, UnlockTable) {
  const std::string defaults = StoreProfile(std::nullopt);
  const std::string never = StoreProfile(0);
  const auto ago = [](absl::Duration d) { return DateToStr(kStart - d); };
  struct Row {
    std::string name;
    uint32_t failures;
    std::string last_login;
    std::string profile;  // "" : no permission_user row
    uint32_t want;
  };
  const std::vector<Row> rows = {
      {"alice", 3, ago(absl::Minutes(31)), defaults, 0},
      {"bob", 3, ago(absl::Minutes(29)), defaults, 3},
      {"carol", 2, ago(absl::Hours(400)), defaults, 2},
      {"dave", 9, ago(absl::Hours(400)), never, 9},
      {"erin", 3, ago(absl::Hours(400)), "", 3},
      {"frank", 3, "last tuesday", defaults, 3},
      {"o'hara%", 3, ago(absl::Hours(1)), defaults, 0},
  };
  for (const Row& r : rows) StoreUser(r.name, r.failures, r.last_login, r.profile);
  // A second user table row of another name must not be taken for one of
  // them by a pattern.
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn->Exec("INSERT INTO \"permission_user\" (\"name\", \"user_profile_ref_id\") VALUES ('o''haraX', $1)",
                          {never})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
  }

  testing::LogCapture log;
  JobManager& jm = Make();
  random_ = 0.0;
  JobEntry e = Entry("job-locked", JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, kStart);
  ASSERT_TRUE(ProcessLockedUserAccountsJob(jm, e).ok());
  for (const Row& r : rows) {
    auto u = Stored(r.name);
    ASSERT_TRUE(u.has_value()) << r.name;
    EXPECT_EQ(u->failed_login_attempts(), r.want) << r.name;
    EXPECT_EQ(u->previous_password_size(), 1) << r.name;  // the rest of the record kept
  }
  EXPECT_TRUE(Logged(log, "Unlocked user account for userActivityPb: "));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR: Reading date from string: last tuesday. Error: "));
  for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find("-secret"), std::string::npos) << l.text;
  auto [next, err] = DateFromStr(e.expires_at());
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(next - kStart, absl::Seconds(48));
}

// A user's record that another transaction holds: the job's run does not
// wait for it with the job's one worker (though the handle's saves would
// wait ten minutes), the other users are unlocked and the entry re-armed;
// the held user is unlocked at the job's next run once its record is free.
TEST_F(LockedAccountsTest, AHeldRecordHoldsNoWorkerAndIsUnlockedAtTheNextRun) {
  const std::string defaults = StoreProfile(std::nullopt);
  const std::string long_ago = DateToStr(kStart - absl::Minutes(31));
  for (const char* name : {"alice", "bob", "carol"}) StoreUser(name, 3, long_ago, defaults);
  testing::LogCapture log;
  JobManager& jm = Make(PatientSaves());
  random_ = 0.0;
  JobEntry e = Entry("job-locked", JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, kStart);
  {
    infra::DbTransaction hold = HoldRow("UserActivity", "useractivity-bob");
    EXPECT_TRUE(EndsWhileHeld(hold, [&] { EXPECT_TRUE(ProcessLockedUserAccountsJob(jm, e).ok()); }))
        << "the job waited for the held record";
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-locked] [Obj: obj-1]: UserActivity "
                                                 "useractivity-bob: rows it needs stayed locked by another "
                                                 "transaction"));
    EXPECT_EQ(Stored("alice")->failed_login_attempts(), 0u);
    EXPECT_EQ(Stored("carol")->failed_login_attempts(), 0u);
    EXPECT_EQ(Stored("bob")->failed_login_attempts(), 3u);
    auto [next, err] = DateFromStr(e.expires_at());
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(next - kStart, absl::Seconds(48));
    hold.Rollback();
  }
  JobEntry again = Entry("job-locked", JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, kStart);
  ASSERT_TRUE(ProcessLockedUserAccountsJob(jm, again).ok());
  EXPECT_EQ(Stored("bob")->failed_login_attempts(), 0u);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
