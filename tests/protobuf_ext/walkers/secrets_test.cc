// The encrypt and decrypt walks: what they encipher and in which order, what
// a failure leaves behind, and the record of nested decrypt failures. The
// cipher is the real one over a key file in a root of the test's own; a
// stand-in fails chosen values. No secret value may reach the log.
#include <google/protobuf/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_connector_message.pb.h"
#include "cloud_objects.pb.h"
#include "gslb.pb.h"
#include "gslb_internal.pb.h"
#include "infra/paths.h"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/secrets.h"
#include "system.pb.h"
#include "tests/protobuf_ext/walkers/stand_ins.h"
#include "tests/support/log_capture.h"
#include "utils/field_cipher.h"

namespace kuv::ext {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the encrypt and decrypt walks over real protobuf messages and checks the returned status
// together with the values left in the message. SetUp points the path prefix at a fresh directory
// and writes kKey there as the key file, which the default cipher and ExpectEnvelopeOf both depend
// on. Tests hand sensitive values through Secret, and TearDown then searches the captured log for
// each of them. A test that needs refusals or a call count installs FailingCipher, which still
// passes accepted values to the cipher it replaced.
constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";
// Never written to the key file: it makes the envelope that kKey has to refuse.
constexpr char kOtherKey[] = "fedcba9876543210";

class SecretsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    old_root_ = infra::RootPrefix();
    // The process id and the test name keep parallel runs and neighbouring tests from sharing a
    // key file, so one test may remove its key without disturbing another.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("secrets-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise bring its old files
    // into this test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "var/lib/kuv/ca/private");
    // The prefix has to change before any value is enciphered, because the walks find the key file
    // through it. TearDown puts the saved prefix back.
    infra::SetRootPrefixForTest(root_.string());
    WriteKey(kKey);
  }
  void TearDown() override {
    // Runs after the test body, so it covers the lines of failed walks too. Each captured line is
    // compared with each registered value.
    for (const auto& line : log_.Lines()) {
      for (const std::string& secret : secrets_) EXPECT_THAT(line.text, Not(HasSubstr(secret)));
    }
    infra::SetRootPrefixForTest(old_root_);
    std::filesystem::remove_all(root_);
  }

  void WriteKey(const std::string& key) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on to encipher anything.
    std::ofstream(root_ / "var/lib/kuv/ca/private/encryption_key.bin", std::ios::binary | std::ios::trunc) << key;
  }
  void RemoveKey() { std::filesystem::remove(root_ / "var/lib/kuv/ca/private/encryption_key.bin"); }

  // A secret value of the test, which no log line may hold.
  std::string Secret(std::string value) {
    // Returning the value lets a call wrap the argument of a setter, so a value is registered in
    // the same statement that puts it into a message.
    secrets_.push_back(value);
    return value;
  }

  // value is an envelope of clear under the key file.
  static void ExpectEnvelopeOf(const std::string& value, const std::string& clear) {
    EXPECT_THAT(value, StartsWith(R"({"iv":")"));
    // Reads the key file directly and not through the installed FieldCipher, so it works while a
    // FailingCipher is in scope and does not add to its call count. The key file must exist at
    // this point.
    auto text = utils::Decrypt(value);
    // A fatal failure here leaves this helper only; it keeps the next line from dereferencing a
    // status without a value, while the calling test continues.
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, clear);
  }

  kuv::testing::LogCapture log_;
  std::vector<std::string> secrets_;
  std::filesystem::path root_;
  std::string old_root_;
};

TEST_F(SecretsTest, ACloudsPasswordsRoundTrip) {
  Cloud cloud;
  cloud.set_uuid("cloud-1");
  cloud.mutable_vcenter_configuration()->set_password(Secret("vc-secret-41x"));
  cloud.mutable_openstack_configuration()->set_password(Secret("os-secret-52y"));
  cloud.mutable_nsx_configuration()->set_nsx_manager_password(Secret("nsx-secret-63z"));
  cloud.mutable_nsx_configuration()->set_nsx_manager_name("nsx-mgr");

  ASSERT_TRUE(Encrypt(&cloud).ok());
  ExpectEnvelopeOf(cloud.vcenter_configuration().password(), "vc-secret-41x");
  ExpectEnvelopeOf(cloud.openstack_configuration().password(), "os-secret-52y");
  ExpectEnvelopeOf(cloud.nsx_configuration().nsx_manager_password(), "nsx-secret-63z");
  // The manager name sits beside an enciphered password in the same message, which shows that the
  // walk picks single fields and not whole messages.
  EXPECT_EQ(cloud.nsx_configuration().nsx_manager_name(), "nsx-mgr");
  EXPECT_FALSE(cloud.has_aws_configuration());  // nothing is created

  std::vector<NestedDecryptFailure> nested;
  ASSERT_TRUE(DecryptRecordingNested(&cloud, &nested).ok());
  EXPECT_TRUE(nested.empty());
  EXPECT_EQ(cloud.vcenter_configuration().password(), "vc-secret-41x");
  EXPECT_EQ(cloud.openstack_configuration().password(), "os-secret-52y");
  EXPECT_EQ(cloud.nsx_configuration().nsx_manager_password(), "nsx-secret-63z");
}

TEST_F(SecretsTest, EmptyAndAbsentValues) {
  vCenterConfiguration vc;
  vc.set_password("");
  ASSERT_TRUE(Encrypt(&vc).ok());
  // An empty password that is present is enciphered like any other, so a stored record does not
  // show by a bare empty field that the password is empty.
  ExpectEnvelopeOf(vc.password(), "");
  ASSERT_TRUE(Decrypt(&vc).ok());
  EXPECT_TRUE(vc.has_password());
  EXPECT_EQ(vc.password(), "");

  // A present empty value reads back without the key; an absent required
  // one stays absent both ways.
  RemoveKey();
  ASSERT_TRUE(Decrypt(&vc).ok());
  EXPECT_EQ(vc.password(), "");
  vCloudAirConfiguration vca;
  ASSERT_TRUE(Encrypt(&vca).ok());
  ASSERT_TRUE(Decrypt(&vca).ok());
  EXPECT_FALSE(vca.has_vca_password());
}

TEST_F(SecretsTest, EncryptingTwiceWrapsTheEnvelope) {
  vCenterConfiguration vc;
  vc.set_password(Secret("twice-secret-7"));
  ASSERT_TRUE(Encrypt(&vc).ok());
  // A copy is needed: password() returns a reference into the message, and the second Encrypt
  // replaces that string.
  const std::string inner = vc.password();
  ASSERT_TRUE(Encrypt(&vc).ok());
  ASSERT_TRUE(Decrypt(&vc).ok());
  // The walk does not recognise a value that is already an envelope. Two Encrypt calls give two
  // layers and one Decrypt removes the outer one, so a caller must encrypt a message exactly once
  // per store.
  EXPECT_EQ(vc.password(), inner);
}

TEST_F(SecretsTest, WithoutTheKeyFileEncryptStopsAtTheFirstValue) {
  RemoveKey();
  Cloud cloud;
  cloud.mutable_aws_configuration()->set_access_key_id(Secret("AKIA-key-id-9"));
  cloud.mutable_aws_configuration()->set_secret_access_key(Secret("aws-secret-key-8"));
  cloud.mutable_aws_configuration()->set_vpc_id("vpc-1");
  EXPECT_FALSE(Encrypt(&cloud).ok());
  // A refused value stays in clear in the message. The caller must therefore look at the status
  // before storing the message, since the fields themselves do not tell that the walk stopped.
  EXPECT_EQ(cloud.aws_configuration().access_key_id(), "AKIA-key-id-9");
  EXPECT_EQ(cloud.aws_configuration().secret_access_key(), "aws-secret-key-8");
  // The cipher logged the failure (and the fixture checks it holds no value).
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, ""));

  // A Cloud without present secrets never reads the key.
  Cloud plain;
  plain.mutable_vcenter_configuration()->set_username("admin");
  plain.mutable_aws_configuration()->set_vpc_id("vpc-1");
  EXPECT_TRUE(Encrypt(&plain).ok());
  EXPECT_TRUE(Decrypt(&plain).ok());
}

TEST_F(SecretsTest, AFailureEndsEncryptAfterTheSubMessagesDeclaredFirst) {
  // Declared before the walk because the constructor installs it; it stays installed for both
  // halves of this test.
  stand_in::FailingCipher cipher;
  cipher.fail_on.insert(Secret("token-refused-3"));
  OShiftK8SConfiguration oshift;
  oshift.set_service_account_token("token-refused-3");
  oshift.mutable_docker_registry_se()->set_password(Secret("registry-secret-1"));
  oshift.mutable_ssh_se_deployment()->set_password(Secret("ssh-secret-2"));
  oshift.mutable_nuage_controller()->set_nuage_password(Secret("nuage-secret-4"));

  const absl::Status s = Encrypt(&oshift);
  EXPECT_EQ(s.message(), "cipher refused this value");
  // The token belongs to the outer message, yet all three nested passwords are already envelopes
  // when it is refused. A failed Encrypt can thus leave a message partly enciphered, and running
  // it again on the same message would wrap these three twice.
  ExpectEnvelopeOf(oshift.docker_registry_se().password(), "registry-secret-1");
  ExpectEnvelopeOf(oshift.ssh_se_deployment().password(), "ssh-secret-2");
  ExpectEnvelopeOf(oshift.nuage_controller().nuage_password(), "nuage-secret-4");
  EXPECT_EQ(oshift.service_account_token(), "token-refused-3");

  // A nested failure ends the walk of every message above it too.
  Cloud cloud;
  cloud.mutable_oshiftk8s_configuration()->set_service_account_token("token-refused-3");
  cloud.mutable_nsx_configuration()->set_nsx_manager_password(Secret("nsx-after-5"));
  EXPECT_FALSE(Encrypt(&cloud).ok());
  // The refusal inside the OpenShift part reaches the Cloud walk and stops it before the NSX part,
  // so this password was never handed to the cipher.
  EXPECT_EQ(cloud.nsx_configuration().nsx_manager_password(), "nsx-after-5");
}

TEST_F(SecretsTest, DecryptReportsOwnFailuresAndRecordsNestedOnes) {
  CloudConnectorUser stored;
  stored.set_private_key(Secret("private-key-pem-6"));
  stored.set_password(Secret("user-password-7"));
  stored.mutable_azure_userpass()->set_password(Secret("azure-password-8"));
  stored.mutable_oci_credentials()->set_pass_phrase(Secret("oci-phrase-9"));
  // Both blocks below start from a copy of this enciphered message, so each one breaks a single
  // field and finds the others intact.
  ASSERT_TRUE(Encrypt(&stored).ok());

  {
    // Its own password stored in clear: the read fails there, and nothing
    // after it is deciphered.
    CloudConnectorUser user = stored;
    user.set_password(Secret("plain-own-10"));
    EXPECT_FALSE(Decrypt(&user).ok());
    // The private key comes before the password in the walk and is already clear when the failure
    // is met. A failed Decrypt leaves a mix of clear values and envelopes.
    EXPECT_EQ(user.private_key(), "private-key-pem-6");
    EXPECT_EQ(user.password(), "plain-own-10");
    EXPECT_EQ(user.azure_userpass().password(), stored.azure_userpass().password());
  }
  {
    // A nested password stored in clear: the read goes on and reports no
    // error; the value stays as stored, and the record names it.
    CloudConnectorUser user = stored;
    user.mutable_azure_userpass()->set_password(Secret("plain-nested-11"));
    std::vector<NestedDecryptFailure> nested;
    // An OK status does not mean that every value was deciphered: nested failures show up in the
    // vector alone, so a caller that cares has to look there.
    EXPECT_TRUE(DecryptRecordingNested(&user, &nested).ok());
    EXPECT_EQ(user.password(), "user-password-7");
    EXPECT_EQ(user.azure_userpass().password(), "plain-nested-11");
    EXPECT_EQ(user.oci_credentials().pass_phrase(), "oci-phrase-9");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].type, "AzureUserPassCredentials");
    EXPECT_EQ(nested[0].path, "azure_userpass.password");
    // False because the stored text is not an envelope at all, which separates a value saved in
    // clear from one enciphered under a different key.
    EXPECT_FALSE(nested[0].envelope);
    EXPECT_FALSE(nested[0].status.ok());
  }
}

// The value has the JSON shape of an envelope but cannot be deciphered. As it is the message's own
// field, the status reports the failure, and the stored text must survive byte for byte.
TEST_F(SecretsTest, AMalformedEnvelopeFailsItsField) {
  vCenterConfiguration vc;
  const std::string stored = R"({"iv":"QUJDREVGR0hJSktMTU5PUA==","str":"AAEC"})";
  vc.set_password(stored);
  EXPECT_FALSE(Decrypt(&vc).ok());
  EXPECT_EQ(vc.password(), stored);
}

TEST_F(SecretsTest, ANestedEnvelopeUnderAnotherKeyIsRecordedAsSuch) {
  // An envelope made under another key that this key cannot open (the
  // padding check refuses nearly every wrong key; draw until it does).
  std::string foreign;
  for (int i = 0; i < 1000 && foreign.empty(); ++i) {
    auto env = utils::Encrypt(Secret("gslb-site-secret-12"), kOtherKey);
    ASSERT_TRUE(env.ok());
    // kKey is the content of the key file, so an envelope refused here is also refused by the walk
    // further down.
    if (!utils::Decrypt(*env, kKey).ok()) foreign = *env;
  }
  ASSERT_FALSE(foreign.empty());

  Gslb gslb;
  gslb.add_sites()->set_password(Secret("site-0-secret-13"));
  gslb.add_sites()->set_password(Secret("site-1-secret-14"));
  gslb.add_sites()->set_password(Secret("site-2-secret-15"));
  ASSERT_TRUE(Encrypt(&gslb).ok());
  // Put in after Encrypt on purpose. Before it, the walk would wrap the foreign envelope in one
  // made with the key file, and Decrypt would then open that outer layer without a failure.
  gslb.mutable_sites(1)->set_password(foreign);

  std::vector<NestedDecryptFailure> nested;
  EXPECT_TRUE(DecryptRecordingNested(&gslb, &nested).ok());
  EXPECT_EQ(gslb.sites(0).password(), "site-0-secret-13");
  EXPECT_EQ(gslb.sites(1).password(), foreign);
  EXPECT_EQ(gslb.sites(2).password(), "site-2-secret-15");
  ASSERT_EQ(nested.size(), 1u);
  // Repeated fields carry a zero-based index in the path, so the second of the three sites is
  // sites[1]; the sites on both sides of it are still deciphered.
  EXPECT_EQ(nested[0].path, "sites[1].password");
  EXPECT_EQ(nested[0].type, "GslbSite");
  EXPECT_TRUE(nested[0].envelope);
}

TEST_F(SecretsTest, OneofAlternativesAreNotEnteredDeprecatedFieldsAre) {
  GslbSiteOps ops;
  ops.mutable_glb()->add_sites()->set_password(Secret("deprecated-glb-16"));
  ops.add_objs()->mutable_glb()->add_sites()->set_password(Secret("oneof-glb-17"));
  ASSERT_TRUE(Encrypt(&ops).ok());
  ExpectEnvelopeOf(ops.glb().sites(0).password(), "deprecated-glb-16");
  EXPECT_EQ(ops.objs(0).glb().sites(0).password(), "oneof-glb-17");
  // Succeeds although the value under objs is in clear, because Decrypt skips the same oneof
  // alternative that Encrypt skipped. If one of the walks entered it and the other did not, the
  // round trip would break.
  ASSERT_TRUE(Decrypt(&ops).ok());
  EXPECT_EQ(ops.glb().sites(0).password(), "deprecated-glb-16");
  EXPECT_EQ(ops.objs(0).glb().sites(0).password(), "oneof-glb-17");

  // Deprecated sensitive fields are handled like the others.
  APICConfiguration apic;
  apic.set_kuv_controller_password(Secret("apic-deprecated-18"));
  ASSERT_TRUE(Encrypt(&apic).ok());
  ExpectEnvelopeOf(apic.kuv_controller_password(), "apic-deprecated-18");
}

TEST_F(SecretsTest, VCloudAirRecordsAreEnciphered) {
  CC_AgentInternal agent;
  agent.mutable_vcloudair()->mutable_cfg()->set_vca_password(Secret("vca-secret-19"));
  ASSERT_TRUE(Encrypt(&agent).ok());
  ExpectEnvelopeOf(agent.vcloudair().cfg().vca_password(), "vca-secret-19");
  // Encrypt started at the agent, two levels above the password, and Decrypt starts at the inner
  // record, so the walk works from whichever message it is given.
  CC_VCloudAir vca = agent.vcloudair();
  ASSERT_TRUE(Decrypt(&vca).ok());
  EXPECT_EQ(vca.cfg().vca_password(), "vca-secret-19");
}

TEST_F(SecretsTest, TypesWithoutSecretsPassUnchanged) {
  // Installed for its counter: with nothing in fail_on it refuses no value, and zero calls prove
  // that neither walk reached the cipher.
  stand_in::FailingCipher cipher;
  GslbGeoDbFile file;
  file.set_file_id("f");
  const std::string before = file.SerializeAsString();
  EXPECT_TRUE(Encrypt(&file).ok());
  EXPECT_TRUE(Decrypt(&file).ok());
  EXPECT_EQ(file.SerializeAsString(), before);
  EXPECT_EQ(cipher.calls, 0);
}

}  // namespace
}  // namespace kuv::ext
