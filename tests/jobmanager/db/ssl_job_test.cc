// The certificate expiry job against PostgreSQL, the REST API stand-in and
// the event listener stand-in, with the warning days 30, 7 and 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "controller/jobmanager/handlers.h"
#include "controller_properties.pb.h"
#include "events.pb.h"
#include "infra/envelope.h"
#include "se_log.pb.h"
#include "ssl.pb.h"
#include "ssl_events.pb.h"
#include "tests/jobmanager/db/fixture.h"

namespace kuv::controller::jobmanager {
namespace {

class SslJobTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* model : {"JobEntry", "ControllerProperties", "SSLKeyAndCertificate"}) {
      Sql("TRUNCATE \"" + models::FindModelSpec(model)->Table() + "\" RESTART IDENTITY");
    }
  }

  void SetDays(std::vector<uint32_t> days) {
    ControllerProperties p;
    p.set_uuid("controllerproperties-1");
    for (uint32_t d : days) p.add_ssl_certificate_expiry_warning_days(d);
    SaveRow("ControllerProperties", &p);
  }
  void StoreCert(const std::string& uuid, bool renewable,
                 SSLCertificateExpiryStatus status = SSL_CERTIFICATE_GOOD) {
    SSLKeyAndCertificate c;
    c.set_uuid(uuid);
    c.set_name("name-of-" + uuid);
    c.set_tenant_uuid("admin");
    c.mutable_certificate()->set_expiry_status(status);
    if (renewable) c.set_certificate_management_profile_uuid("certificatemanagementprofile-1");
    SaveRow("SSLKeyAndCertificate", &c);
  }
  // The entry of a certificate expiring `left` after the cycle time, due
  // since a minute before it.
  JobEntry StoreEntry(const std::string& cert, absl::Duration left) {
    JobEntry e = Entry("job-" + cert, JOB_TYPE_SSL_CERT, kStart - absl::Minutes(1), cert);
    e.mutable_subjobs(0)->set_metadata(DateToStr(kStart + left));
    JobEntry copy = e;
    SaveRow("JobEntry", &copy);
    return e;
  }
  std::optional<SSLCertificateExpiryStatus> StoredStatus(const std::string& uuid) {
    auto m = std::make_unique<models::Model>(*models::FindModelSpec("SSLKeyAndCertificate"));
    auto txn = db().Begin();
    auto got = m->Load(*txn, uuid);
    txn->Rollback();
    if (!got.ok()) return std::nullopt;
    auto pb = m->Protobuf();
    if (pb == nullptr) return std::nullopt;
    SSLKeyAndCertificate c;
    c.CopyFrom(*pb);
    return c.certificate().expiry_status();
  }
  std::string ExpiresAt(const std::string& uuid) {
    return Scalar("SELECT \"expires_at\" FROM \"api_jobentry\" WHERE \"uuid\" = $1", {uuid});
  }
  // The events that arrive after `before` frames, waiting for `n`.
  std::vector<EventLog> Events(size_t before, size_t n) {
    std::vector<EventLog> out;
    auto frames = events_->WaitForFrames(before + n, std::chrono::seconds(10));
    for (size_t i = before; i < frames.size(); ++i) {
      LogMessage m;
      EXPECT_TRUE(infra::ProtobufParse(frames[i], &m).ok());
      for (const auto& e : m.eventlogs()) out.push_back(e);
    }
    return out;
  }
  // Runs the entry's job in a cycle, as the poll loop would.
  void RunOnce(JobManager& jm, const std::string& entry_uuid) {
    jm.RunCycle();
    ASSERT_TRUE(testing::WaitFor([&] { return !jm.IsBeingProcessed(entry_uuid); }));
  }
};

TEST_F(SslJobTest, ExpiryTable) {
  SetDays({30, 7, 1});
  struct Row {
    std::string cert;
    absl::Duration left;
    std::optional<SSLCertificateExpiryStatus> status;  // afterwards
    std::optional<uint32_t> days_left;                  // of the one 8001 event, if any
    std::optional<absl::Duration> next_before_expiry;   // nullopt: entry deleted
  };
  const std::vector<Row> rows = {
      {"sslkeyandcertificate-45", absl::Hours(24 * 45 + 1), SSL_CERTIFICATE_GOOD, std::nullopt, absl::Hours(24 * 30)},
      {"sslkeyandcertificate-29", absl::Hours(24 * 29 + 1), SSL_CERTIFICATE_EXPIRY_WARNING, 29u, absl::Hours(24 * 7)},
      {"sslkeyandcertificate-gone", -absl::Hours(2), SSL_CERTIFICATE_EXPIRED, 0u, std::nullopt},
  };
  for (const Row& r : rows) {
    StoreCert(r.cert, false);
    JobEntry e = StoreEntry(r.cert, r.left);
    const size_t before = events_->Frames().size();
    JobManager& jm = Make();
    RunOnce(jm, e.uuid());
    EXPECT_EQ(StoredStatus(r.cert), r.status) << r.cert;
    if (r.next_before_expiry) {
      EXPECT_EQ(ExpiresAt(e.uuid()), DateToStr(kStart + r.left - *r.next_before_expiry)) << r.cert;
    } else {
      EXPECT_EQ(ExpiresAt(e.uuid()), "") << r.cert << ": entry kept";
    }
    if (r.days_left) {
      auto got = Events(before, 1);
      ASSERT_EQ(got.size(), 1u) << r.cert;
      EXPECT_EQ(got[0].event_id(), SSL_CERT_EXPIRE);
      EXPECT_EQ(got[0].obj_uuid(), r.cert);
      EXPECT_EQ(got[0].obj_name(), "name-of-" + r.cert);
      EXPECT_EQ(got[0].obj_type(), SSLKEYANDCERTIFICATE);
      EXPECT_EQ(got[0].module(), CONFIG);
      EXPECT_EQ(got[0].tenant(), "admin");
      EXPECT_THAT(got[0].related_uuids(), ::testing::ElementsAre(""));
      EXPECT_EQ(got[0].event_details().ssl_expire_details().days_left(), *r.days_left);
    }
    jm_.reset();
  }
  // No event for the certificate outside the window: the only frames are
  // those counted above.
}

// The database cannot be reached when the expired status is to be stored:
// the entry is not deleted and no event is raised, so the next cycle stores
// the status and raises it.
TEST_F(SslJobTest, AnUnreachableDatabaseKeepsTheExpiredCertificatesEntry) {
  SetDays({30, 7, 1});
  const std::string cert = "sslkeyandcertificate-past";
  StoreCert(cert, false);
  JobEntry e = StoreEntry(cert, -absl::Hours(2));
  // Armed: of the handles asked for, the second (the status's change) is
  // missing.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  JobManager& jm = Make(MissingDbAt(1, armed));
  // A cycle without running the job, for the properties it reads.
  jm.SetHandlerForTest(JOB_TYPE_SSL_CERT, [](JobManager&, JobEntry&) { return absl::OkStatus(); });
  RunOnce(jm, "job-" + cert);
  const size_t before = events_->WaitForFrames(0, std::chrono::milliseconds(0)).size();
  *armed = true;
  testing::LogCapture log;
  ASSERT_TRUE(ProcessSslJob(jm, e).ok());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "database handle not available"));
  EXPECT_EQ(StoredStatus(cert), SSL_CERTIFICATE_GOOD);
  EXPECT_EQ(ExpiresAt("job-" + cert), DateToStr(kStart - absl::Minutes(1)));
  EXPECT_EQ(events_->WaitForFrames(before + 1, std::chrono::milliseconds(500)).size(), before);

  jm.SetHandlerForTest(JOB_TYPE_SSL_CERT, ProcessSslJob);
  RunOnce(jm, "job-" + cert);
  EXPECT_EQ(StoredStatus(cert), SSL_CERTIFICATE_EXPIRED);
  EXPECT_TRUE(ExpiresAt("job-" + cert).empty());
  EXPECT_EQ(Events(before, 1).size(), 1u);
}

// Another transaction holds the certificate's row when the expired status
// is to be stored: the run ends while the row is held (its save does not
// wait for the row with the worker), the entry is not deleted and no event
// is raised; once the row is let go, the next cycle stores the status and
// raises it.
TEST_F(SslJobTest, AHeldRowKeepsTheExpiredCertificatesEntry) {
  SetDays({30, 7, 1});
  const std::string cert = "sslkeyandcertificate-held";
  StoreCert(cert, false);
  StoreEntry(cert, -absl::Hours(2));
  const size_t before = events_->WaitForFrames(0, std::chrono::milliseconds(0)).size();
  {
    infra::DbTransaction hold = HoldRow("SSLKeyAndCertificate", cert);
    JobManager& jm = Make(PatientSaves());
    testing::LogCapture log;
    RunOnce(jm, "job-" + cert);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] [JobEntry: job-" + cert + "] [Obj: " + cert +
                                                     "]: rows it needs stayed locked by another transaction for "));
    EXPECT_EQ(StoredStatus(cert), SSL_CERTIFICATE_GOOD);
    EXPECT_EQ(ExpiresAt("job-" + cert), DateToStr(kStart - absl::Minutes(1)));
    EXPECT_EQ(events_->WaitForFrames(before + 1, std::chrono::milliseconds(500)).size(), before);
    // Let go before the workers are joined, so that a save still waiting
    // for the row ends.
    hold.Rollback();
    jm_.reset();
  }
  JobManager& jm = Make();
  RunOnce(jm, "job-" + cert);
  EXPECT_EQ(StoredStatus(cert), SSL_CERTIFICATE_EXPIRED);
  EXPECT_TRUE(ExpiresAt("job-" + cert).empty());
  EXPECT_EQ(Events(before, 1).size(), 1u);
}

TEST_F(SslJobTest, RenewableCertificate) {
  SetDays({30, 7, 1});
  {
    // Renewal fails: the failure event, the status, the expiry event, one
    // hour later again.
    StoreCert("sslkeyandcertificate-r1", true);
    JobEntry e = StoreEntry("sslkeyandcertificate-r1", absl::Hours(24 * 3 + 1));
    rest_->Script({.path = "api/sslkeyandcertificate/sslkeyandcertificate-r1/renew",
                   .status = 500,
                   .body = R"({"error":"authority unreachable"})"});
    const size_t before = events_->Frames().size();
    JobManager& jm = Make();
    RunOnce(jm, e.uuid());
    auto got = Events(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event_id(), SSL_CERT_RENEW_FAILED);
    EXPECT_THAT(got[0].event_details().ssl_renew_failed_details().error(),
                ::testing::HasSubstr("authority unreachable"));
    EXPECT_EQ(got[1].event_id(), SSL_CERT_EXPIRE);
    EXPECT_EQ(got[1].event_details().ssl_expire_details().days_left(), 3u);
    EXPECT_EQ(StoredStatus("sslkeyandcertificate-r1"), SSL_CERTIFICATE_EXPIRY_WARNING);
    EXPECT_EQ(ExpiresAt(e.uuid()), DateToStr(kStart + absl::Hours(1)));
    jm_.reset();
  }
  {
    // Renewal succeeds: the renewal event only, the entry ends.
    StoreCert("sslkeyandcertificate-r2", true);
    JobEntry e = StoreEntry("sslkeyandcertificate-r2", absl::Hours(24 * 3 + 1));
    rest_->Script({.path = "api/sslkeyandcertificate/sslkeyandcertificate-r2/renew", .status = 200, .body = "{}"});
    const size_t before = events_->Frames().size();
    JobManager& jm = Make();
    RunOnce(jm, e.uuid());
    auto got = Events(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_id(), SSL_CERT_RENEW);
    EXPECT_EQ(got[0].event_details().ssl_renew_details().name(), "name-of-sslkeyandcertificate-r2");
    EXPECT_EQ(StoredStatus("sslkeyandcertificate-r2"), SSL_CERTIFICATE_GOOD);
    EXPECT_EQ(ExpiresAt(e.uuid()), "");
    bool posted = false;
    for (const auto& r : ApiRequests()) {
      posted |= r.method == "POST" && r.Path() == "api/sslkeyandcertificate/sslkeyandcertificate-r2/renew" &&
                r.Header("x-kuv-tenant") == "*";
    }
    EXPECT_TRUE(posted);
  }
}

TEST_F(SslJobTest, ARenewalEndsTheEntryWhateverTheOrderOfTheDays) {
  // The renewal day (30) lies above the start day (7): 20 days left is
  // outside the window and yet due for renewal.
  SetDays({7, 30, 1});
  StoreCert("sslkeyandcertificate-odd", true);
  JobEntry e = StoreEntry("sslkeyandcertificate-odd", absl::Hours(24 * 20 + 1));
  rest_->Script({.path = "api/sslkeyandcertificate/sslkeyandcertificate-odd/renew", .status = 200, .body = "{}"});
  const size_t before = events_->Frames().size();
  JobManager& jm = Make();
  RunOnce(jm, e.uuid());
  auto got = Events(before, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id(), SSL_CERT_RENEW);
  EXPECT_EQ(ExpiresAt(e.uuid()), "") << "entry kept";
  // Nothing left to renew in the next cycles.
  for (int i = 0; i < 2; ++i) {
    clock_->Advance(absl::Seconds(15));
    RunOnce(jm, e.uuid());
  }
  int renewals = 0;
  for (const auto& r : ApiRequests()) renewals += r.Path() == "api/sslkeyandcertificate/sslkeyandcertificate-odd/renew";
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(events_->Frames().size(), before + 1);
}

TEST_F(SslJobTest, SingleWarningDayEndsThroughTheWrapper) {
  SetDays({30});
  StoreCert("sslkeyandcertificate-one", false);
  JobEntry e = StoreEntry("sslkeyandcertificate-one", absl::Hours(24 * 3));
  testing::LogCapture log;
  JobManager& jm = Make();
  RunOnce(jm, e.uuid());
  // The wrapper releases the entry before it logs the failure.
  EXPECT_TRUE(testing::WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[ERROR] Panic received while executing Job: [JobEntry: " + e.uuid() +
                                                "] [Obj Uuid: sslkeyandcertificate-one]: ");
  }));
  EXPECT_EQ(StoredStatus("sslkeyandcertificate-one"), SSL_CERTIFICATE_GOOD);
  EXPECT_EQ(ExpiresAt(e.uuid()), DateToStr(kStart - absl::Minutes(1)));  // still due
  // The next cycle picks it up again: the process and its pool go on.
  clock_->Advance(absl::Seconds(15));
  RunOnce(jm, e.uuid());
  EXPECT_TRUE(Logged(log, "Current time: [2026-06-01 12:00:15]. Picked up 1 jobs to run"));
  auto caught = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.text.find("Panic received while executing Job") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return caught() == 2; })) << caught();
}

}  // namespace
}  // namespace kuv::controller::jobmanager
