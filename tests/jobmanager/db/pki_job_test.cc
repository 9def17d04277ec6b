// The CRL refresh of PKI profiles, run by the job manager's cycle against
// PostgreSQL, the reference cache, a task queue whose "pkiprofile" queue the
// recording stand-in serves, and the CRL tool's stand-in installed as the
// interpreter under the test root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller_properties.pb.h"
#include "gslb.pb.h"
#include "infra/envelope.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "ssl.pb.h"
#include "tests/jobmanager/db/queue_fixture.h"
#include "tests/support/crl_tool_standin.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kProfile[] = "pkiprofile-1";
constexpr char kEntry[] = "job-pki";
constexpr char kUrl[] = "http://crl.example.test/issuer-1.crl";
constexpr char kOldBody[] = "-----BEGIN X509 CRL-----old body-----END X509 CRL-----";
// Both bodies contain "X509 CRL", the text the log check at the end of each row searches for.
constexpr char kNewBody[] = "-----BEGIN X509 CRL-----refreshed body-----END X509 CRL-----";

using Mode = testing::CrlToolStandin::Mode;

class PkiJobTest : public QueueJobTest {
 protected:
  void SetUp() override {
    QueueJobTest::SetUp();
    if (HasFatalFailure()) return;
    Truncate({"JobEntry", "ControllerProperties", "PKIProfile", "Gslb"});
    ControllerProperties p;
    p.set_uuid("controllerproperties-1");  // the PKI period at its default, 1440 minutes
    SaveRow("ControllerProperties", &p);
    std::string error;
    tool_ = testing::CrlToolStandin::Install(root_ / "usr/bin/python3", root_ / "crl-tool", &error);
    ASSERT_NE(tool_, nullptr) << error;
  }

  // A two-second limit lets the row with the hanging tool finish quickly.
  JobManager& MakeWithLimit() {
    JobManager::Options o = TestOptions();
    o.crl_limit = absl::Seconds(2);
    return Make(std::move(o));
  }

  // An empty URL, a zero interval or an empty time leaves its field unset, which is how the rows
  // express "no URL", "no interval" and "first sighting".
  static CRL Crl(const std::string& url, int interval, const std::string& last_refreshed) {
    CRL c;
    if (!url.empty()) c.set_server_url(url);
    c.set_body(kOldBody);
    c.set_common_name("issuer-1");
    if (interval != 0) c.set_update_interval(interval);
    if (!last_refreshed.empty()) c.set_last_refreshed(last_refreshed);
    return c;
  }

  PKIProfile Stored() { return QueueJobTest::Stored<PKIProfile>("PKIProfile", kProfile); }

  std::unique_ptr<testing::CrlToolStandin> tool_;
};

std::string Ago(int minutes) { return DateToStr(kStart - absl::Minutes(minutes)); }
std::string In(int minutes) { return DateToStr(kStart + absl::Minutes(minutes)); }

TEST_F(PkiJobTest, RefreshTable) {
  const std::string now = DateToStr(kStart);
  CRL with_zero_byte = Crl(kUrl, 60, Ago(61));
  with_zero_byte.set_etag("");  // an empty text encodes its length as 0x00

  struct After {
    std::string body;
    std::string last_refreshed;
  };
  struct Row {
    std::string name;
    std::vector<CRL> crls;
    Mode mode;
    int runs;
    std::vector<After> after;  // per CRL, in order
    std::string next;          // the entry's next run
    // Stays true even when no CRL changed; only a refused save and a missing profile are expected
    // to send nothing.
    bool sent = true;
    std::vector<std::string> logged = {};
    bool exists = true;
    bool federated = false;
    bool refuse_writes = false;
  };
  const std::string run_error = "[ERROR] [JobEntry UUID job-pki]: running command [";
  // A CRL is due only when more than its interval has passed: 61 minutes against 60 runs the tool,
  // exactly 60 does not and leaves the next run at now. A failed run keeps the old body but still
  // stamps the time, so the next attempt comes a full interval later. With several CRLs the
  // soonest counts: the first, just refreshed, is due in 60 minutes, the second in 30 - 20 = 10,
  // so the entry gets 10. Without an interval the default 1440 applies, and 1439 minutes of age
  // leave 1.
  const std::vector<Row> rows = {
      {"refreshed 61 minutes ago with interval 60",
       {Crl(kUrl, 60, Ago(61))}, Mode::kEcho, 1, {{kNewBody, now}}, In(60), true,
       {"Calling command", "Running command: [", " bytes>]"}},
      {"refreshed exactly 60 minutes ago: not due",
       {Crl(kUrl, 60, Ago(60))}, Mode::kEcho, 0, {{kOldBody, Ago(60)}}, now},
      {"the tool exits 1",
       {Crl(kUrl, 60, Ago(61))}, Mode::kFail, 1, {{kOldBody, now}}, In(60), true,
       {run_error, "Error message: exit status 1"}},
      {"the tool prints garbage",
       {Crl(kUrl, 60, Ago(61))}, Mode::kGarbage, 1, {{kOldBody, now}}, In(60), true,
       {run_error, "the tool's output is not a CRL"}},
      {"the tool prints nothing",
       {Crl(kUrl, 60, Ago(61))}, Mode::kEmpty, 1, {{kOldBody, now}}, In(60), true,
       {run_error, "not a CRL of the server URL asked for"}},
      {"the tool hangs past its limit",
       {Crl(kUrl, 60, Ago(61))}, Mode::kHang, 1, {{kOldBody, now}}, In(60), true, {run_error}},
      {"an encoding holding 0x00 starts no tool",
       {with_zero_byte}, Mode::kEcho, 0, {{kOldBody, now}}, In(60), true, {run_error, "0x00 byte"}},
      {"first sighting: stamped, refreshed one interval later",
       {Crl(kUrl, 60, "")}, Mode::kEcho, 0, {{kOldBody, now}}, In(60)},
      {"no URL: left untouched",
       {Crl("", 60, "")}, Mode::kEcho, 0, {{kOldBody, ""}}, In(1440)},
      {"no interval: the job's period applies",
       {Crl(kUrl, 0, Ago(1439))}, Mode::kEcho, 0, {{kOldBody, Ago(1439)}}, In(1)},
      {"the earliest next refresh wins",
       {Crl(kUrl, 60, Ago(61)), Crl(kUrl, 30, Ago(20))}, Mode::kEcho, 1, {{kNewBody, now}, {kOldBody, Ago(20)}},
       In(10)},
      {"an unreadable last refresh counts as long ago",
       {Crl(kUrl, 60, "yesterday")}, Mode::kEcho, 1, {{kNewBody, now}}, In(60), true,
       {"[ERROR] [JobEntry: job-pki] [Obj: pkiprofile-1]: "}},
      {"a federated profile on a follower",
       {Crl(kUrl, 60, Ago(61))}, Mode::kEcho, 0, {{kOldBody, Ago(61)}}, In(1440), true,
       {"Federated PKIProfile profile-name not processed on Follower"}, true, true},
      {"a refused save sends nothing",
       {Crl(kUrl, 60, Ago(61))}, Mode::kEcho, 1, {{kOldBody, Ago(61)}}, In(60), false, {"refused"}, true, false,
       true},
      {"a missing profile sends nothing",
       {}, Mode::kEcho, 0, {}, In(1440), false, {"[ERROR] [JobEntry: job-pki] [Obj: pkiprofile-1]: record not found"},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Gslb is emptied as well, since the federated row adds one that must not carry over to later
    // rows.
    Truncate({"JobEntry", "PKIProfile", "Gslb"});
    standin_->Clear();
    tool_->Clear();
    tool_->SetMode(r.mode);
    // Holds only a new body and etag, so a stored CRL that still has its server URL after a
    // refresh shows that the other fields were kept.
    CRL patch;
    patch.set_body(kNewBody);
    patch.set_etag("etag-2");
    tool_->SetEcho(patch.SerializeAsString());
    if (r.federated) {
      Gslb g;
      g.set_uuid("gslb-1");
      g.set_name("gslb");
      g.set_tenant_uuid("admin");
      // Naming another cluster as leader makes this controller a follower for the federated
      // profile.
      g.set_leader_cluster_uuid("cluster-elsewhere");
      SaveRow("Gslb", &g);
    }
    if (r.exists) {
      PKIProfile p;
      p.set_uuid(kProfile);
      p.set_name("profile-name");
      p.set_tenant_uuid("admin");
      if (r.federated) p.set_is_federated(true);
      for (const CRL& c : r.crls) *p.add_crls() = c;
      SaveRow("PKIProfile", &p);
    }
    const PKIProfile before = Stored();
    JobEntry e = Entry(kEntry, JOB_TYPE_PKI_PROFILE, kStart - absl::Minutes(1), kProfile);
    SaveRow("JobEntry", &e);
    // Comes after the profile is saved, as the refusal would hit that write as well.
    if (r.refuse_writes) RefuseWrites("PKIProfile");

    testing::LogCapture log;
    JobManager& jm = MakeWithLimit();
    RunOnce(jm, kEntry);
    if (r.refuse_writes) AcceptWrites("PKIProfile");

    EXPECT_EQ(tool_->Runs(), r.runs);
    if (r.runs > 0) {
      EXPECT_EQ(tool_->LastTool(), (root_ / "opt/kuv/python/bin/utils/crl_refresh.py").string());
      // The CRL as stored, in its envelope, byte for byte.
      auto expected = infra::ProtobufSerialize(&before.crls(0));
      ASSERT_TRUE(expected.ok());
      // Comparing with the first CRL is enough: in each row that runs the tool it is the one due.
      // In the two-CRL row the second has ten minutes left.
      EXPECT_EQ(tool_->LastCrl(), *expected);
    }
    const PKIProfile after = Stored();
    // Fatal on a mismatch, because the loop indexes the stored CRLs by the expected count.
    ASSERT_EQ(static_cast<size_t>(after.crls_size()), r.after.size());
    for (size_t i = 0; i < r.after.size(); ++i) {
      SCOPED_TRACE(i);
      const CRL& c = after.crls(static_cast<int>(i));
      EXPECT_EQ(c.server_url(), r.crls[i].server_url()) << "the URL is never lost";
      EXPECT_EQ(c.body(), r.after[i].body);
      EXPECT_EQ(c.last_refreshed(), r.after[i].last_refreshed);
      // Body and etag must change together: a new etag beside an old body, or the reverse, fails
      // here.
      EXPECT_EQ(c.etag() == "etag-2", r.after[i].body == kNewBody);
    }
    if (r.sent) {
      std::optional<RPCRequest> req = SentUpdate("PKIProfileService");
      ASSERT_TRUE(req.has_value());
      ExpectNames(*req, kProfile, "profile-name", "admin", PKIPROFILE);
      EXPECT_EQ(req->resource().pki_profile().SerializeAsString(), after.SerializeAsString())
          << "the service got another profile than the database holds";
    } else {
      ExpectNothingSent();
    }
    std::optional<JobEntry> entry = StoredEntry(kEntry);
    ASSERT_TRUE(entry.has_value()) << "a PKI entry is never deleted";
    EXPECT_EQ(entry->expires_at(), r.next);
    // The entry and its subjob carry the same next run, and the subjob's metadata records the time
    // of this one, even when the profile was missing or its save refused.
    EXPECT_EQ(entry->subjobs(0).expires_at(), r.next);
    EXPECT_EQ(entry->subjobs(0).metadata(), now);
    for (const std::string& text : r.logged) EXPECT_TRUE(Logged(log, text)) << text;
    // Covers every captured line, including those that quote the tool's command, where the CRL may
    // appear only as a byte count.
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.text.find("X509 CRL"), std::string::npos) << "a CRL body logged: " << line.text;
    }
    jm_.reset();
  }
}

}  // namespace
}  // namespace kuv::controller::jobmanager
