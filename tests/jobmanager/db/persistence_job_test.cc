// The rotation of cookie keys against PostgreSQL, the reference cache and a
// task queue on real redis servers whose "applicationpersistenceprofile"
// queue the recording stand-in serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_persistence_profile.pb.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller_properties.pb.h"
#include "rpc_common.pb.h"
#include "tests/jobmanager/db/queue_fixture.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kProfile[] = "applicationpersistenceprofile-1";

class PersistenceJobTest : public QueueJobTest {
 protected:
  void SetUp() override {
    QueueJobTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps the
    // lines below from using a fixture that did not come up.
    if (HasFatalFailure()) return;
    // Gslb stays empty for the whole test, and the federated row relies on that: with no Gslb row,
    // the job is expected to act as on a follower.
    Truncate({"JobEntry", "ControllerProperties", "ApplicationPersistenceProfile", "Gslb"});
    ControllerProperties p;
    p.set_uuid("controllerproperties-1");
    // The expiry check at the end of each row uses the same 720 minutes; change both together.
    p.set_persistence_key_rotate_period(720);
    SaveRow("ControllerProperties", &p);
  }

  static HttpCookiePersistenceKey Key(const std::string& name, const std::string& aes, const std::string& hmac = "") {
    HttpCookiePersistenceKey k;
    k.set_name(name);
    k.set_aes_key(aes);
    // An empty argument leaves the field unset rather than set to empty, which would serialize
    // differently.
    if (!hmac.empty()) k.set_hmac_key(hmac);
    return k;
  }

  ApplicationPersistenceProfile Stored() {
    // The qualified name is needed because this method hides the base class template of the same
    // name.
    return QueueJobTest::Stored<ApplicationPersistenceProfile>("ApplicationPersistenceProfile", kProfile);
  }
};

TEST_F(PersistenceJobTest, RotationTable) {
  const std::string k1_aes(32, 'a'), k2_aes(32, 'b'), k3_aes(32, 'c');
  struct Row {
    std::string name;
    PersistenceProfileType type;
    bool federated;
    bool refuse_writes;  // the profile's table refuses every change
    std::vector<HttpCookiePersistenceKey> keys;
    bool rotated;        // stored with a new key at the head
    bool sent;           // Update reached the service
    std::string logged;  // a line the run logs
  };
  const std::vector<Row> rows = {
      {"three keys", PERSISTENCE_TYPE_HTTP_COOKIE, false, false,
       {Key("k1", k1_aes), Key("k2", k2_aes, "hmac-2"), Key("k3", k3_aes)}, true, true,
       "Rotating App Persistence Keys"},
      {"one key, GSLB site", PERSISTENCE_TYPE_GSLB_SITE, false, false, {Key("k1", k1_aes)}, true, true, ""},
      {"client address", PERSISTENCE_TYPE_CLIENT_IP_ADDRESS, false, false, {Key("k1", k1_aes)}, false, false, ""},
      {"federated on a follower", PERSISTENCE_TYPE_HTTP_COOKIE, true, false, {Key("k1", k1_aes)}, false, false,
       "Federated AppProfile profile-name not processed on Follower"},
      {"failed commit", PERSISTENCE_TYPE_HTTP_COOKIE, false, true, {Key("k1", k1_aes)}, false, false, "refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Truncate({"ApplicationPersistenceProfile", "JobEntry"});
    standin_->Clear();
    ApplicationPersistenceProfile p;
    p.set_uuid(kProfile);
    p.set_name("profile-name");
    p.set_tenant_uuid("admin");
    p.set_persistence_type(r.type);
    if (r.federated) p.set_is_federated(true);
    for (const auto& k : r.keys) *p.mutable_http_cookie_persistence_profile()->add_key() = k;
    ApplicationPersistenceProfile before = p;
    SaveRow("ApplicationPersistenceProfile", &p);
    // The baseline is read back from the database, so the comparison for unchanged rows is between
    // two stored forms.
    before = Stored();
    // Starts only after the profile is saved, because the set-up's own write would be refused too.
    if (r.refuse_writes) RefuseWrites("ApplicationPersistenceProfile");
    JobEntry e = Entry("job-persistence", JOB_TYPE_APP_PERSISTENCE, kStart - absl::Minutes(1), kProfile);
    JobEntry copy = e;
    SaveRow("JobEntry", &copy);

    testing::LogCapture log;
    JobManager& jm = Make();
    RunOnce(jm, e.uuid());
    // Lifted before the next row has to save its profile.
    if (r.refuse_writes) AcceptWrites("ApplicationPersistenceProfile");

    const ApplicationPersistenceProfile after = Stored();
    const auto& keys = after.http_cookie_persistence_profile().key();
    if (r.rotated) {
      // At most two old keys survive beside the new one. Three keys give min(3, 2) = 2, so new, k1
      // and k2 are stored and k3 is dropped; one key gives 1, so two are stored.
      const size_t old = std::min<size_t>(r.keys.size(), 2);
      ASSERT_EQ(static_cast<size_t>(keys.size()), old + 1);
      EXPECT_EQ(keys[0].aes_key().size(), 32u);
      // The pattern is that of a random (version 4) UUID: the third group starts with 4, the
      // fourth with 8, 9, a or b.
      EXPECT_THAT(keys[0].name(), ::testing::MatchesRegex(
                                      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
      EXPECT_FALSE(keys[0].has_hmac_key());
      for (size_t i = 0; i < old; ++i) {
        // Comparing whole messages also proves that k2 keeps its HMAC key while k1 gains none.
        EXPECT_EQ(keys[i + 1].SerializeAsString(), r.keys[i].SerializeAsString()) << "old key " << i;
      }
      for (const auto& line : log.Lines()) {
        for (const auto& k : keys) {
          EXPECT_EQ(line.text.find(k.aes_key()), std::string::npos) << "key material logged";
          EXPECT_EQ(line.text.find(k.name()), std::string::npos) << "key name logged";
        }
      }
    } else {
      EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString()) << "the stored profile changed";
    }
    if (r.sent) {
      std::optional<RPCRequest> req = SentUpdate("ApplicationPersistenceProfileService");
      ASSERT_TRUE(req.has_value());
      ExpectNames(*req, kProfile, "profile-name", "admin", APPLICATIONPERSISTENCEPROFILE);
      EXPECT_EQ(req->resource().application_persistence_profile().SerializeAsString(), after.SerializeAsString())
          << "the service got other keys than the database holds";
    } else {
      ExpectNothingSent();
    }
    if (!r.logged.empty()) EXPECT_TRUE(Logged(log, r.logged)) << r.logged;
    // Every run re-arms its entry one jittered period after the cycle time.
    EXPECT_EQ(ExpiresAt(e.uuid()), DateToStr(kStart + jm.Jitter(absl::Minutes(720))));
    jm_.reset();
  }
}

// Successive rotations keep the newest three keys, newest first.
TEST(GenerateAndRotateKeys, KeepsTheNewestThree) {
  ApplicationPersistenceProfile p;
  p.mutable_http_cookie_persistence_profile()->add_key()->set_name("k1");
  std::vector<std::string> names = {"k1"};
  // Starting from k1 alone, the list grows to two and then three names; the third rotation pushes
  // k1 out, and the fourth drops the first generated key.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(GenerateAndRotateKeys(p).ok());
    names.insert(names.begin(), p.http_cookie_persistence_profile().key(0).name());
    if (names.size() > 3) names.resize(3);
    std::vector<std::string> got;
    for (const auto& k : p.http_cookie_persistence_profile().key()) got.push_back(k.name());
    EXPECT_EQ(got, names);
  }
  // Two rotations never draw the same key.
  EXPECT_NE(p.http_cookie_persistence_profile().key(0).aes_key(), p.http_cookie_persistence_profile().key(1).aes_key());

  ApplicationPersistenceProfile empty;
  empty.set_name("no-keys");
  // The partial form serializes even when required fields are unset, and this message has only a
  // name.
  const std::string was = empty.SerializePartialAsString();
  ASSERT_TRUE(GenerateAndRotateKeys(empty).ok());
  EXPECT_EQ(empty.SerializePartialAsString(), was);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
