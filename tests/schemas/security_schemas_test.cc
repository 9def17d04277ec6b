// ssl.proto, dos.proto, hsm.proto and waf.proto: the security configuration
// objects. What the field tables alone do not pin down: declaration order,
// declared defaults, enum values, the option values that the worker and the
// API read from the descriptors, the worked encodings and the required-field
// rules that make a message uninitialized although its fields read values.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.pb.h"
#include "dos.pb.h"
#include "hsm.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "ssl.pb.h"
#include "waf.pb.h"

namespace {

using namespace kuv::testing::schema;

// Wraps the shared frame check with two expectations that hold for all four files: no enums nested
// in messages and no oneofs. The enum tests below depend on the first one, because they walk
// file->enum_type(i), which lists file-level enums and would pass over a nested one.
void ExpectLayout(const FileFrame& want) {
  ExpectFileFrame(want, {.no_nested_enums = true, .no_oneofs = true});
}

// Drives the loops that cover the four files together. Several of those loops pool their results
// in one map or set keyed by the bare message, enum or value name, with no file name in the key,
// so two files declaring the same name would overwrite or merge each other's entries.
const char* const kFiles[] = {"ssl.proto", "dos.proto", "hsm.proto", "waf.proto"};

// ---- The files as a whole ---------------------------------------------------------------------

TEST(SecuritySchemaFiles, ImportsAndDeclarationOrder) {
  // In each frame the lists after the file name hold imports, messages and enums. They are written
  // in declaration order, so moving a message within its .proto means moving it here too, even
  // though the wire format doesn't change.
  ExpectLayout({"ssl.proto",
                {"common.proto", "options.proto", "ssl_cipher_enums.proto"},
                {"SSLVersion", "SSLRating", "SSLProfile", "SSLKeyRSAParams", "SSLKeyECParams",
                 "SSLKeyParams", "SSLCertificateRequest", "SSLKeyAndCertificateImport",
                 "SSLCertificateDescription", "SSLCertificate", "CertificateAuthority",
                 "CertificateManagementProfile", "SSLKeyAndCertificateExt", "SSLKeyAndCertificate",
                 "CRLImport", "PKIProfileImport", "CRL", "PKIProfile"},
                {"SSLVersionType", "SSLCertificateType", "SSLProfileType", "SSLFormat",
                 "SSLCertificateStatus", "SSLCertificateExpiryStatus", "SSLClientCertificateMode",
                 "SSLScore", "SSLKeyAlgorithm", "SSLKeyECCurve", "SSLRSAKeySize"}});
  ExpectLayout({"dos.proto",
                {"options.proto"},
                {"AttackMetaData", "MaliciousIpInfo", "DosAttackEventDetails", "DosMetrics",
                 "DosThreshold", "DosThresholdProfile"},
                {"AttackType", "DosDimension"}});
  ExpectLayout({"hsm.proto",
                {"options.proto"},
                {"HSMThalesNetHsm", "HSMThalesRFS", "HSMSafenetLunaServer", "HSMSafenetClientInfo",
                 "HSMSafenetLuna", "HSMAwsCloudHsm", "HardwareSecurityModule",
                 "HardwareSecurityModuleGroup"},
                {"HSMType"}});
  // waf imports match.proto without using it; the import stays in the descriptor.
  ExpectLayout({"waf.proto",
                {"options.proto", "common.proto", "match.proto"},
                {"WafExclusionType", "WafExcludeListEntry", "WafDataFile", "WafConfig", "WafRule",
                 "WafProfile", "WafRuleGroup", "WafCRS", "WafLearning", "WafPolicy"},
                {"WafMode", "WafFailureMode", "WafParanoiaLevel"}});

  // Only dos sets a file option: generic services, although it declares none.
  EXPECT_EQ(File("dos.proto")->options().cc_generic_services(), true);
  // Options messages carry field presence, so value and presence are separate facts. This line
  // shows that the true above is written in dos.proto and isn't just what an unset option reads.
  EXPECT_TRUE(File("dos.proto")->options().has_cc_generic_services());
  for (const char* name : {"ssl.proto", "hsm.proto", "waf.proto"}) {
    // The byte size also counts extensions and unknown fields, so zero rules out custom file
    // options as well as the built-in ones.
    EXPECT_EQ(File(name)->options().ByteSizeLong(), 0u) << name;
  }
}

// Declaration order is what Descriptor::field(i) follows, while the serializers write by field
// number. SSLKeyAndCertificate shows the gap: number 100 is declared between 11 and 12, so
// reflection loops meet it there, yet the encoding test further down finds it at the very end.
TEST(SecuritySchemaFiles, FieldDeclarationOrder) {
  // Messages whose declaration order departs from number order; every other
  // message of the four files declares its fields in ascending number order.
  const std::map<std::string, std::vector<int>> out_of_order = {
      {"SSLCertificateRequest", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15, 16, 17}},
      {"SSLKeyAndCertificate", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, 12, 13, 14, 15, 16, 17, 18}},
      {"DosAttackEventDetails", {6, 2, 3, 4, 5, 7}},
      {"WafConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20}},
  };
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    // The whole map is passed for each file, although any one file holds just some of the listed
    // messages. A message with a new out-of-order field needs its full number list here, in the
    // order of declaration.
    ExpectFieldOrder(File(name), out_of_order);
  }
}

// Whole maps are compared, so a default that is added, dropped or changed in a .proto fails here.
// Only explicit defaults are listed. A field without one still reads something:
// CRL.update_interval reads 0 and WafRule.force_detection reads false, and neither has an entry.
TEST(SecuritySchemaFiles, DeclaredDefaultsAreExactlyTheListedOnes) {
  // Keys are "Message.field" and enum defaults appear by value name. SSLCertificateRequest.type
  // has no entry although it reads SSL_CERTIFICATE_TYPE_VIRTUALSERVICE: an enum field without a
  // declared default reads the first value of its enum. SSLKeyAndCertificateImport.type reads the
  // same value but declares it, so it is listed.
  const std::map<std::string, std::string> ssl = {
      {"SSLVersion.type", "SSL_VERSION_TLS1_1"},
      {"SSLProfile.accepted_ciphers", "\"AES:3DES:RC4\""},
      {"SSLProfile.send_close_notify", "true"},
      {"SSLProfile.prefer_client_cipher_ordering", "false"},
      {"SSLProfile.enable_ssl_session_reuse", "true"},
      {"SSLProfile.ssl_session_timeout", "86400"},
      {"SSLProfile.type", "SSL_PROFILE_TYPE_APPLICATION"},
      {"SSLKeyRSAParams.key_size", "SSL_KEY_2048_BITS"},
      {"SSLKeyRSAParams.exponent", "65537"},
      {"SSLKeyECParams.curve", "SSL_KEY_EC_CURVE_SECP256R1"},
      {"SSLKeyParams.algorithm", "SSL_KEY_ALGORITHM_RSA"},
      {"SSLCertificateRequest.self_signed", "false"},
      {"SSLCertificateRequest.days_until_expire", "365"},
      {"SSLKeyAndCertificateImport.type", "SSL_CERTIFICATE_TYPE_VIRTUALSERVICE"},
      {"SSLKeyAndCertificateImport.format", "SSL_PEM"},
      {"SSLKeyAndCertificateImport.certificate_base64", "false"},
      {"SSLKeyAndCertificateImport.key_base64", "false"},
      {"SSLCertificate.expiry_status", "SSL_CERTIFICATE_GOOD"},
      {"SSLCertificate.days_until_expire", "365"},
      {"SSLKeyAndCertificate.status", "SSL_CERTIFICATE_FINISHED"},
      {"SSLKeyAndCertificate.format", "SSL_PEM"},
      {"SSLKeyAndCertificate.certificate_base64", "false"},
      {"SSLKeyAndCertificate.key_base64", "false"},
      {"PKIProfile.ignore_peer_chain", "false"},
      {"PKIProfile.crl_check", "true"},
      {"PKIProfile.validate_only_leaf_crl", "true"},
      {"PKIProfile.is_federated", "false"},
  };
  EXPECT_EQ(DeclaredDefaults(File("ssl.proto")), ssl);

  // DOS_IP is also the first value of DosDimension, so the getter would return it with or without
  // the declaration. The descriptor is what tells the two cases apart.
  const std::map<std::string, std::string> dos = {
      {"MaliciousIpInfo.dos_dimension", "DOS_IP"},
      {"DosThresholdProfile.thresh_period", "5"},
  };
  EXPECT_EQ(DeclaredDefaults(File("dos.proto")), dos);

  // Defaults of 0 and false are listed as well. They match what an undeclared number or bool would
  // read, but they count because the schema spells them out.
  const std::map<std::string, std::string> hsm = {
      {"HSMThalesNetHsm.remote_port", "9004"},  {"HSMThalesNetHsm.module_id", "0"},
      {"HSMThalesNetHsm.priority", "100"},      {"HSMThalesRFS.port", "9004"},
      {"HSMSafenetLuna.is_ha", "false"},        {"HSMSafenetLuna.use_dedicated_network", "false"},
  };
  EXPECT_EQ(DeclaredDefaults(File("hsm.proto")), hsm);

  // String defaults are expected inside double quotes, so the entry for argument_separator is
  // three characters long: quote, ampersand, quote. The four *_default_action texts differ just in
  // the phase number, 1 to 4, in the order request headers, request body, response headers,
  // response body.
  const std::map<std::string, std::string> waf = {
      {"WafExclusionType.match_op", "EQUALS"},
      {"WafExclusionType.match_case", "SENSITIVE"},
      {"WafConfig.request_hdr_default_action", "\"phase:1,deny,status:403,log,auditlog\""},
      {"WafConfig.request_body_default_action", "\"phase:2,deny,status:403,log,auditlog\""},
      {"WafConfig.response_hdr_default_action", "\"phase:3,deny,status:403,log,auditlog\""},
      {"WafConfig.response_body_default_action", "\"phase:4,deny,status:403,log,auditlog\""},
      {"WafConfig.client_nonfile_upload_max_body_size", "32"},
      {"WafConfig.client_file_upload_max_body_size", "32"},
      {"WafConfig.server_response_max_body_size", "128"},
      {"WafConfig.argument_separator", "\"&\""},
      {"WafConfig.cookie_format_version", "0"},
      {"WafConfig.buffer_response_body_for_inspection", "false"},
      {"WafConfig.regex_match_limit", "30000"},
      {"WafConfig.max_execution_time", "50"},
      {"WafConfig.client_request_max_body_size", "32"},
      {"WafConfig.ignore_incomplete_request_body_error", "true"},
      {"WafRule.enable", "true"},
      {"WafRuleGroup.enable", "true"},
      {"WafLearning.enable", "false"},
      {"WafLearning.sampling_percent", "10"},
      {"WafLearning.confidence", "90"},
      {"WafLearning.path_summarization_threshold", "5"},
      {"WafLearning.arg_summarization_threshold", "3"},
      {"WafPolicy.mode", "WAF_MODE_DETECTION_ONLY"},
      {"WafPolicy.paranoia_level", "WAF_PARANOIA_LEVEL_LOW"},
      {"WafPolicy.failure_mode", "WAF_FAILURE_MODE_OPEN"},
      {"WafPolicy.allow_mode_delegation", "true"},
  };
  EXPECT_EQ(DeclaredDefaults(File("waf.proto")), waf);
}

TEST(SecuritySchemaFiles, MessageOptions) {
  // Every message option with its value; messages not listed set none.
  const std::map<std::string, std::string> expected = {
      {"SSLVersion", "key=type"},
      {"SSLProfile",
       "m_must=SSLProfileCheck, m_resolve=SSLProfileResolve, db_notification=true, "
       "m_aci_schema_tag=ACI_MDEVCFG"},
      {"SSLKeyParams", "m_union=true"},
      {"CertificateManagementProfile", "db_notification=true, m_aci_schema_tag=ACI_MDEVCFG"},
      {"SSLKeyAndCertificate",
       "m_transform=SSLKeyAndCertificateTransform, m_default=SSLKeyAndCertificateDefault, "
       "m_resolve=SSLKeyAndCertificateResolve, m_pre=SSLKeyAndCertificateCheck, "
       "db_notification=true, m_aci_schema_tag=ACI_MDEVCFG"},
      {"PKIProfile", "m_must=PKIProfileCheck, m_transform=PKIProfileTransform, db_notification=true"},
      {"HSMSafenetLunaServer", "key=index"},
      {"HSMSafenetClientInfo", "key=client_ip"},
      {"HardwareSecurityModuleGroup",
       "m_must=HardwareSecurityModuleGroupCheck, m_default=HardwareSecurityModuleGroupDefault, "
       "m_resolve=HardwareSecurityModuleGroupResolve"},
      {"WafRule", "key=index"},
      {"WafProfile", "m_resolve=WafProfileResolve"},
      {"WafRuleGroup", "key=index"},
      {"WafCRS", "m_must=WafCRSCheck, m_resolve=WafCRSResolve"},
      {"WafPolicy", "m_must=WafPolicyCheck, m_resolve=WafPolicyResolve"},
  };
  // Collects what the descriptors really hold, so that the final comparison works both ways: an
  // option gained by an unlisted message shows up as an extra key, and a listed message that lost
  // its options as a missing one.
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      const std::string options = AllOptions(d->options());
      // Messages without options are skipped here, which is why the expected map can leave them
      // out. The options of one message are joined into a single string with ", ", so their order
      // in that string is part of the expectation too.
      if (!options.empty()) actual[d->name()] = options;
    }
  }
  EXPECT_EQ(actual, expected);
}

// Lists the exceptions and not the rule. Adding a field without help text fails the test, and so
// does giving help text to one of the listed fields, until its entry is removed.
TEST(SecuritySchemaFiles, HelpTextsWhereTheSchemaHasThem) {
  // Fields without f_description; every other field carries one.
  const std::set<std::string> expected = {
      "SSLCertificateDescription.common_name", "SSLCertificateDescription.email_address",
      "SSLCertificateDescription.organization_unit", "SSLCertificateDescription.organization",
      "SSLCertificateDescription.locality", "SSLCertificateDescription.state",
      "SSLCertificateDescription.country", "SSLCertificateDescription.distinguished_name",
      "SSLCertificate.version", "SSLCertificate.serial_number", "SSLCertificate.self_signed",
      "SSLCertificate.issuer", "SSLCertificate.subject", "SSLCertificate.key_params",
      "SSLCertificate.public_key", "SSLCertificate.signature_algorithm", "SSLCertificate.signature",
      "SSLCertificate.not_before", "SSLCertificate.not_after", "SSLCertificate.certificate",
      "SSLCertificate.certificate_signing_request", "SSLCertificate.text",
      "SSLCertificate.fingerprint", "SSLCertificate.expiry_status",
      "SSLCertificate.chain_verified", "SSLCertificate.days_until_expire",
      "CertificateAuthority.name", "CertificateAuthority.ca_uuid",
      "SSLKeyAndCertificateExt.format", "SSLKeyAndCertificateExt.key_passphrase",
      "SSLKeyAndCertificateExt.certificate_base64", "SSLKeyAndCertificateExt.key_base64",
      "HSMSafenetLunaServer.index", "HSMAwsCloudHsm.client_config", "HSMAwsCloudHsm.mgmt_config",
      "HardwareSecurityModuleGroup.tenant_uuid",
  };
  std::set<std::string> without;
  std::set<std::string> values_without;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        const auto text = OptionText(d->field(j)->options(), "f_description");
        // An unset option and an empty one are kept apart. The unset one puts the field into the
        // set compared at the end; one that is set to an empty text fails on the spot, since it
        // would otherwise pass as documented.
        if (!text) without.insert(d->name() + "." + d->field(j)->name());
        else EXPECT_FALSE(text->empty()) << d->field(j)->full_name();
      }
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      for (int j = 0; j < e->value_count(); ++j) {
        // The bare value name is enough as a key because protobuf scopes enum values beside their
        // enum, not inside it, which makes value names unique within a package.
        if (!OptionText(e->value(j)->options(), "e_description")) values_without.insert(e->value(j)->name());
      }
    }
  }
  EXPECT_EQ(without, expected);
  // Only DosDimension's values carry no option at all.
  EXPECT_EQ(values_without,
            (std::set<std::string>{"DOS_IP", "DOS_URI", "DOS_IP_URI", "DOS_HIGH_RESP_TIME", "DOS_HDR"}));
}

// ---- Enums ---------------------------------------------------------------------------------------

TEST(SecurityEnums, ValuesInDeclarationOrder) {
  // Each enum is spelled as "NAME=number" items parted by spaces, in declaration order. The order
  // matters beyond looks: the first value is what a field without a declared default reads, so
  // swapping the first two values would change what unset fields return without touching any
  // number.
  const std::map<std::string, std::string> expected = {
      {"SSLVersionType",
       "SSL_VERSION_SSLV3=1 SSL_VERSION_TLS1=2 SSL_VERSION_TLS1_1=3 SSL_VERSION_TLS1_2=4"},
      {"SSLCertificateType",
       "SSL_CERTIFICATE_TYPE_VIRTUALSERVICE=1 SSL_CERTIFICATE_TYPE_SYSTEM=2 SSL_CERTIFICATE_TYPE_CA=3"},
      {"SSLProfileType", "SSL_PROFILE_TYPE_APPLICATION=1 SSL_PROFILE_TYPE_SYSTEM=2"},
      {"SSLFormat", "SSL_PEM=0 SSL_PKCS12=1"},
      {"SSLCertificateStatus", "SSL_CERTIFICATE_FINISHED=0 SSL_CERTIFICATE_PENDING=1"},
      {"SSLCertificateExpiryStatus",
       "SSL_CERTIFICATE_GOOD=0 SSL_CERTIFICATE_EXPIRY_WARNING=1 SSL_CERTIFICATE_EXPIRED=2"},
      {"SSLClientCertificateMode",
       "SSL_CLIENT_CERTIFICATE_NONE=0 SSL_CLIENT_CERTIFICATE_REQUEST=1 SSL_CLIENT_CERTIFICATE_REQUIRE=2"},
      {"SSLScore",
       "SSL_SCORE_NOT_SECURE=0 SSL_SCORE_VERY_BAD=1 SSL_SCORE_BAD=2 SSL_SCORE_AVERAGE=3 "
       "SSL_SCORE_GOOD=4 SSL_SCORE_EXCELLENT=5"},
      {"SSLKeyAlgorithm", "SSL_KEY_ALGORITHM_RSA=1 SSL_KEY_ALGORITHM_EC=2"},
      {"SSLKeyECCurve",
       "SSL_KEY_EC_CURVE_SECP256R1=1 SSL_KEY_EC_CURVE_SECP384R1=2 SSL_KEY_EC_CURVE_SECP521R1=3"},
      {"SSLRSAKeySize",
       "SSL_KEY_1024_BITS=1 SSL_KEY_2048_BITS=2 SSL_KEY_3072_BITS=3 SSL_KEY_4096_BITS=4"},
      {"AttackType",
       "LAND=0 SMURF=1 ICMP_PING_FLOOD=2 UNKOWN_PROTOCOL=3 TEARDROP=4 IP_FRAG_OVERRUN=5 "
       "IP_FRAG_TOOSMALL=6 IP_FRAG_FULL=7 IP_FRAG_INCOMPLETE=8 PORT_SCAN=9 TCP_NON_SYN_FLOOD_OLD=10 "
       "SYN_FLOOD=100 BAD_RST_FLOOD=101 MALFORMED_FLOOD=102 FAKE_SESSION=103 ZERO_WINDOW_STRESS=104 "
       "SMALL_WINDOW_STRESS=105 DOS_HTTP_TIMEOUT=106 DOS_HTTP_ERROR=107 DOS_HTTP_ABORT=108 "
       "DOS_SSL_ERROR=109 DOS_APP_ERROR=110 DOS_REQ_IP_RL_DROP=111 DOS_REQ_URI_RL_DROP=112 "
       "DOS_REQ_URI_SCAN_BAD_RL_DROP=113 DOS_REQ_URI_SCAN_UNKNOWN_RL_DROP=114 "
       "DOS_REQ_IP_URI_RL_DROP=115 DOS_CONN_IP_RL_DROP=116 DOS_SLOW_URL=117 TCP_NON_SYN_FLOOD=118 "
       "DOS_REQ_CIP_SCAN_BAD_RL_DROP=119 DOS_REQ_CIP_SCAN_UNKNOWN_RL_DROP=120 "
       "DOS_REQ_IP_RL_DROP_BAD=121 DOS_REQ_URI_RL_DROP_BAD=122 DOS_REQ_IP_URI_RL_DROP_BAD=123 "
       "POLICY_DROPS=124 DOS_CONN_RL_DROP=125 DOS_REQ_RL_DROP=126 DOS_REQ_HDR_RL_DROP=127 "
       "DOS_REQ_CUSTOM_RL_DROP=128"},
      {"DosDimension", "DOS_IP=1 DOS_URI=2 DOS_IP_URI=3 DOS_HIGH_RESP_TIME=4 DOS_HDR=5"},
      {"HSMType", "HSM_TYPE_THALES_NETHSM=1 HSM_TYPE_SAFENET_LUNA=2 HSM_TYPE_AWS_CLOUDHSM=3"},
      {"WafMode", "WAF_MODE_DETECTION_ONLY=0 WAF_MODE_ENFORCEMENT=1"},
      {"WafFailureMode", "WAF_FAILURE_MODE_OPEN=0 WAF_FAILURE_MODE_CLOSED=1"},
      {"WafParanoiaLevel",
       "WAF_PARANOIA_LEVEL_LOW=0 WAF_PARANOIA_LEVEL_MEDIUM=1 WAF_PARANOIA_LEVEL_HIGH=2 "
       "WAF_PARANOIA_LEVEL_EXTREME=3"},
  };
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      actual[file->enum_type(i)->name()] = EnumListing(file->enum_type(i));
    }
  }
  EXPECT_EQ(actual, expected);

  // The gaps are not values.
  EXPECT_TRUE(AttackType_IsValid(10));
  EXPECT_TRUE(AttackType_IsValid(100));
  // Probes the gap between 10 and 100 at both ends and in the middle, one step past the last value
  // (128) and a negative number. A proto2 parser makes the same validity test before it stores an
  // enum, so a number refused here ends up among the unknown fields.
  for (int n : {11, 50, 99, 129, -1}) EXPECT_FALSE(AttackType_IsValid(n)) << n;
  // Enums that start at 1 have no zero value, so an unset field can't read 0.
  // HardwareSecurityModule().type(), for example, reads HSM_TYPE_THALES_NETHSM, which is 1.
  EXPECT_FALSE(DosDimension_IsValid(0));
  EXPECT_FALSE(SSLVersionType_IsValid(0));
  EXPECT_FALSE(HSMType_IsValid(0));
  EXPECT_FALSE(WafParanoiaLevel_IsValid(4));
}

// The digits in the paranoia texts run one ahead of the enum numbers: WAF_PARANOIA_LEVEL_LOW is
// stored as 0 and shown as "1 - low", EXTREME is stored as 3 and shown as "4 - extreme". The shown
// digit therefore can't be used as the stored value.
TEST(SecurityEnums, ValueOptions) {
  // Display texts; no other value of the four files has one.
  const std::map<std::string, std::string> texts = {
      {"SSL_VERSION_SSLV3", "SSL 3.0"},
      {"SSL_VERSION_TLS1", "TLS 1.0"},
      {"SSL_VERSION_TLS1_1", "TLS 1.1"},
      {"SSL_VERSION_TLS1_2", "TLS 1.2"},
      {"SSL_PROFILE_TYPE_APPLICATION", "Application specific SSL Profile"},
      {"SSL_PROFILE_TYPE_SYSTEM", "Controller Portal specific SSL Profile"},
      {"HSM_TYPE_THALES_NETHSM", "Thales netHSM"},
      {"HSM_TYPE_SAFENET_LUNA", "Safenet/Gemalto Luna"},
      {"HSM_TYPE_AWS_CLOUDHSM", "AWS CloudHSMv2"},
      {"WAF_MODE_DETECTION_ONLY", "Detection"},
      {"WAF_MODE_ENFORCEMENT", "Enforcement"},
      {"WAF_FAILURE_MODE_OPEN", "Open"},
      {"WAF_FAILURE_MODE_CLOSED", "Closed"},
      {"WAF_PARANOIA_LEVEL_LOW", "1 - low"},
      {"WAF_PARANOIA_LEVEL_MEDIUM", "2 - medium"},
      {"WAF_PARANOIA_LEVEL_HIGH", "3 - high"},
      {"WAF_PARANOIA_LEVEL_EXTREME", "4 - extreme"},
  };
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      for (int j = 0; j < e->value_count(); ++j) {
        // Values without the option are left out of the map, so the comparison below also proves
        // that no further value has gained a display text.
        if (auto t = OptionText(e->value(j)->options(), "text")) actual[e->value(j)->name()] = *t;
      }
    }
  }
  EXPECT_EQ(actual, texts);

  // Attack kinds 0 to 10 name the event they raise; six kinds are volumetric,
  // none is marked non-volumetric.
  const std::set<std::string> volumetric = {"ICMP_PING_FLOOD", "PORT_SCAN",       "SYN_FLOOD",
                                            "BAD_RST_FLOOD",   "MALFORMED_FLOOD", "TCP_NON_SYN_FLOOD"};
  // Walks the descriptor and not the number range, since the range has a gap from 11 to 99. The
  // two checks in the loop are independent of each other: ICMP_PING_FLOOD (2) and PORT_SCAN (9)
  // carry both an event name and a category.
  const EnumDescriptor* attacks = AttackType_descriptor();
  for (int i = 0; i < attacks->value_count(); ++i) {
    const auto* v = attacks->value(i);
    SCOPED_TRACE(v->name());
    const auto event = OptionText(v->options(), "dos_event_id_name");
    // The cut at 10 falls between TCP_NON_SYN_FLOOD_OLD (10), which names the event, and SYN_FLOOD
    // (100), which doesn't. A new kind placed in the gap would be expected to have no event name.
    if (v->number() <= 10) {
      EXPECT_EQ(event, "SE_DOS_ATTACK");
    } else {
      EXPECT_EQ(event, std::nullopt);
    }
    const auto category = OptionText(v->options(), "attack_category");
    // Membership goes by name, which separates two similar kinds: TCP_NON_SYN_FLOOD (118) is in
    // the set, TCP_NON_SYN_FLOOD_OLD (10) is not and must have no category at all.
    if (volumetric.count(v->name())) {
      EXPECT_EQ(category, "VOLUMETRIC");
    } else {
      EXPECT_EQ(category, std::nullopt);
    }
  }
}

// ---- Field options that the worker and the API read -------------------------------------------

TEST(SecurityFieldOptions, ReferencesAndSensitiveFields) {
  // The reference options drive the worker's reference computation; f_sensitive
  // drives encryption at rest and masking.
  const std::set<std::string> references = {
      "SSLProfile.tenant_uuid belongs_to Tenant",
      "SSLCertificateRequest.hardwaresecuritymodulegroup_uuid hyperlink_to HardwareSecurityModuleGroup",
      "SSLCertificateRequest.certificate_management_profile_uuid refers_to CertificateManagementProfile",
      "SSLKeyAndCertificateImport.hardwaresecuritymodulegroup_uuid hyperlink_to HardwareSecurityModuleGroup",
      "CertificateAuthority.ca_uuid hyperlink_to SSLKeyAndCertificate",
      "CertificateManagementProfile.tenant_uuid belongs_to Tenant",
      "SSLKeyAndCertificate.hardwaresecuritymodulegroup_uuid hyperlink_to HardwareSecurityModuleGroup",
      "SSLKeyAndCertificate.tenant_uuid belongs_to Tenant",
      "SSLKeyAndCertificate.certificate_management_profile_uuid weak_refers_to CertificateManagementProfile",
      "PKIProfile.tenant_uuid belongs_to Tenant",
      "HardwareSecurityModuleGroup.tenant_uuid belongs_to Tenant",
      "WafProfile.tenant_uuid belongs_to Tenant",
      "WafPolicy.tenant_uuid belongs_to Tenant",
      "WafPolicy.waf_profile_uuid refers_to WafProfile",
      "WafPolicy.waf_crs_uuid refers_to WafCRS",
  };
  // The set is compared in full after the loops, so removing the option from one of these fields
  // fails the test just as adding it to another field does.
  const std::set<std::string> sensitive = {
      "SSLKeyAndCertificate.key",
      "SSLKeyAndCertificate.key_passphrase",
      "HSMSafenetLunaServer.partition_passwd",
      "HSMSafenetClientInfo.client_priv_key",
      "HSMAwsCloudHsm.crypto_user_password",
  };
  std::set<std::string> found_refs, found_sensitive;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        const FieldDescriptor* f = d->field(j);
        const std::string where = d->name() + "." + f->name();
        // The loop goes on after a hit, so a field with two kinds of reference would yield two
        // entries. The kind is part of the entry because it can differ for one field name:
        // certificate_management_profile_uuid is refers_to in SSLCertificateRequest but
        // weak_refers_to in SSLKeyAndCertificate.
        for (const char* opt : {"refers_to", "weak_refers_to", "belongs_to", "hyperlink_to"}) {
          if (auto target = OptionText(f->options(), opt)) {
            // The target is compared as plain text and isn't looked up as a message. Tenant, for
            // instance, is named by many entries but declared in none of the four files.
            found_refs.insert(where + " " + opt + " " + *target);
          }
        }
        if (auto s = OptionText(f->options(), "f_sensitive")) {
          // Without this check, a field marked with an explicit false would be counted as
          // sensitive, because the surrounding condition tests just whether the option is set.
          EXPECT_EQ(*s, "true") << where;
          found_sensitive.insert(where);
        }
      }
    }
  }
  EXPECT_EQ(found_refs, references);
  EXPECT_EQ(found_sensitive, sensitive);
}

// A selection and not a full listing, unlike the tests above: an option on a field that isn't
// named here can change without failing. protobuf itself enforces none of these values.
// SSLProfile.accepted_versions has min_elements 1, yet ProfileEncodings finds a profile without
// any version initialized.
TEST(SecurityFieldOptions, SingledOutValues) {
  struct Case {
    const char* message;
    const char* field;
    const char* option;
    const char* value;
  };
  // Values are compared as text, spacing included: "16.5.2,17.2.3" has no blank after the comma,
  // "17.2.12, 18.1.2" has one. union_enum is written as enum name, colon, value name. The
  // match_element pattern wants something after the colon, so "ARGS:id" matches and "ARGS" or
  // "ARGS:" doesn't, while QUERY_STRING stands by itself.
  const Case cases[] = {
      {"SSLProfile", "accepted_versions", "min_elements", "1"},
      {"SSLProfile", "ssl_session_timeout", "units", "SEC"},
      {"SSLProfile", "type", "introduced_in", "17.2.8"},
      {"SSLProfile", "dhparam", "f_hidden", "true"},
      {"SSLProfile", "uuid", "f_aci_skip", "true"},
      {"SSLKeyParams", "rsa_params", "union_enum", "SSLKeyAlgorithm:SSL_KEY_ALGORITHM_RSA"},
      {"SSLKeyParams", "ec_params", "union_enum", "SSLKeyAlgorithm:SSL_KEY_ALGORITHM_EC"},
      {"SSLCertificate", "certificate", "f_stdin", "true"},
      {"SSLKeyAndCertificateExt", "key_base64", "deprecated_in", "18.1.2"},
      {"SSLKeyAndCertificate", "key_base64", "introduced_in", "18.1.2"},
      {"CRL", "update_interval", "range", "30-MAX"},
      {"CRL", "update_interval", "units", "MIN"},
      {"PKIProfile", "is_federated", "introduced_in", "17.1.3"},
      {"DosThresholdProfile", "thresh_period", "units", "SEC"},
      {"HSMThalesNetHsm", "remote_port", "range", "1-65535"},
      {"HSMThalesNetHsm", "priority", "range", "1-100"},
      {"HSMSafenetLunaServer", "index", "f_mandatory", "true"},
      {"HSMSafenetLunaServer", "index", "introduced_in", "16.5.2,17.2.3"},
      {"HSMAwsCloudHsm", "mgmt_config", "f_readonly", "true"},
      {"WafExcludeListEntry", "match_element", "pattern",
       "(?sm)^(?:(?:ARGS(?:_GET|_NAMES|_POST)?:.+)|QUERY_STRING|REQUEST_(?:BASENAME|BODY|URI|URI_RAW)|"
       "(?:REQUEST_(?:COOKIES|HEADERS):.+)|(?:RESPONSE_HEADERS:.+))$"},
      {"WafConfig", "static_extensions", "max_elements", "64"},
      {"WafConfig", "client_nonfile_upload_max_body_size", "deprecated_in", "18.1.5"},
      {"WafConfig", "client_nonfile_upload_max_body_size", "units", "KB"},
      {"WafConfig", "max_execution_time", "range", "0-5000"},
      {"WafConfig", "max_execution_time", "units", "MILLISECONDS"},
      {"WafConfig", "max_execution_time", "introduced_in", "17.2.12, 18.1.2"},
      {"WafConfig", "cookie_format_version", "range", "0-1"},
      {"WafRule", "force_detection", "deprecated_in", "18.1.5"},
      {"WafRuleGroup", "rules", "max_elements", "1024"},
      {"WafLearning", "confidence", "units", "PERCENT"},
      {"WafLearning", "confidence", "range", "60-100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOption(c.message, c.field, c.option), c.value)
        << c.message << "." << c.field << " " << c.option;
  }
}

TEST(WafConfigSchema, JsonDefaultListsNameTheDefaultElements) {
  // The elements are held in vectors, so their order is checked as well as their presence. For the
  // two enum-typed lists the elements are value names, not numbers.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"allowed_http_versions", {"ONE_ZERO", "ONE_ONE"}},
      {"allowed_methods", {"HTTP_METHOD_GET", "HTTP_METHOD_HEAD", "HTTP_METHOD_POST", "HTTP_METHOD_OPTIONS"}},
      {"allowed_request_content_types",
       {"application/x-www-form-urlencoded", "multipart/form-data", "text/xml", "application/xml",
        "application/x-amf", "application/json"}},
      {"restricted_extensions",
       {".asa", ".asax", ".ascx", ".axd", ".backup", ".bak", ".bat", ".cdx", ".cer", ".cfg", ".cmd",
        ".com", ".config", ".conf", ".cs", ".csproj", ".csr", ".dat", ".db", ".dbf", ".dll", ".dos",
        ".htr", ".htw", ".ida", ".idc", ".idq", ".inc", ".ini", ".key", ".licx", ".lnk", ".log",
        ".mdb", ".old", ".pass", ".pdb", ".pol", ".printer", ".pwd", ".resources", ".resx", ".sql",
        ".sys", ".vb", ".vbs", ".vbproj", ".vsdisco", ".webinfo", ".xsd", ".xsx"}},
      {"restricted_headers", {"Proxy-Connection", "Lock-Token", "Content-Range", "Translate", "via", "if"}},
      {"static_extensions", {".gif", ".jpg", ".jpeg", ".png", ".js", ".css", ".ico", ".svg", ".webp"}},
  };
  // Checks the table above and not the schema: its five rows hold 11, 11, 11, 10 and 8 entries. An
  // entry lost while editing the table is reported here, before any descriptor is read.
  ASSERT_EQ(expected.at("restricted_extensions").size(), 51u);
  const Descriptor* config = WafConfig::descriptor();
  std::set<std::string> with_json;
  for (int i = 0; i < config->field_count(); ++i) {
    const FieldDescriptor* f = config->field(i);
    const auto text = OptionText(f->options(), "f_json_default");
    if (!text) continue;
    SCOPED_TRACE(f->name());
    with_json.insert(f->name());
    // With exceptions turned off, malformed text gives a discarded value, for which is_array() is
    // false. A bad default thus fails the next assertion under the field's trace and doesn't end
    // the test with an exception.
    const auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_array());
    std::vector<std::string> elements;
    for (const auto& e : parsed) {
      // Has to come before the get below, which throws for an element that isn't a string. Like
      // the other ASSERT lines in the loop, it leaves the whole test, so the fields after a broken
      // one go unchecked in that run.
      ASSERT_TRUE(e.is_string());
      elements.push_back(e.get<std::string>());
      // Enum lists name values of the field's own enum.
      if (f->enum_type() != nullptr) EXPECT_NE(f->enum_type()->FindValueByName(elements.back()), nullptr);
    }
    // Guards the lookup that follows: at() throws for a key that isn't there, so a field that
    // newly gains a JSON default would otherwise surface as an exception.
    ASSERT_TRUE(expected.count(f->name()));
    EXPECT_EQ(elements, expected.at(f->name()));
  }
  // The loop has shown that each field with a JSON default is in the table. Equal sizes then show
  // the reverse, that no field of the table lacks one.
  EXPECT_EQ(with_json.size(), expected.size());

  // The lists are API metadata: a parsed config without elements stays empty.
  WafConfig parsed;
  // Empty input is a valid encoding with no field set. The parse succeeds because WafConfig has no
  // required field; with one, ParseFromString would return false.
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.allowed_methods_size(), 0);
  EXPECT_EQ(parsed.static_extensions_size(), 0);
}

// ---- ssl.proto: defaults, encodings and initialization ---------------------------------------

TEST(SslSchema, ProfileReadsItsDefaultsAndWritesNothingUnset) {
  SSLProfile p;
  EXPECT_EQ(p.accepted_ciphers(), "AES:3DES:RC4");
  EXPECT_TRUE(p.send_close_notify());
  EXPECT_FALSE(p.prefer_client_cipher_ordering());
  EXPECT_TRUE(p.enable_ssl_session_reuse());
  EXPECT_EQ(p.ssl_session_timeout(), 86400u);
  EXPECT_EQ(p.type(), SSL_PROFILE_TYPE_APPLICATION);
  // ssl_rating was never set, so the getter returns the default instance of its type, and
  // performance_rating reads the first SSLScore value, 0. Reading it this way doesn't create the
  // submessage, as has_ssl_rating() shows two lines down.
  EXPECT_EQ(p.ssl_rating().performance_rating(), SSL_SCORE_NOT_SECURE);
  EXPECT_FALSE(p.has_accepted_ciphers());
  EXPECT_FALSE(p.has_ssl_rating());
  // The partial form skips the check for required fields, so a profile without its uuid and name
  // can still be encoded. The empty result shows that the defaults read above come from the schema
  // and aren't stored in the message.
  EXPECT_EQ(p.SerializePartialAsString(), "");

  // An explicit default is present and written.
  p.set_accepted_ciphers("AES:3DES:RC4");
  // Tag 0x22 is field 4 with wire type 2 (4 * 8 + 2 = 34), and 0x0C is the length, 12 characters.
  // Setting the same text as the default still marks the field as present, and presence is what
  // decides whether it is written.
  EXPECT_EQ(p.SerializePartialAsString(), Bytes({0x22, 0x0C, 'A', 'E', 'S', ':', '3', 'D', 'E', 'S', ':',
                                                 'R', 'C', '4'}));
  // Clear returns the field to its declared default and not to an empty string, and it takes the
  // presence away again.
  p.Clear();
  EXPECT_FALSE(p.has_accepted_ciphers());
  EXPECT_EQ(p.accepted_ciphers(), "AES:3DES:RC4");

  // The version element reads TLS 1.1 (its declared default), not the first value.
  EXPECT_EQ(SSLVersion().type(), SSL_VERSION_TLS1_1);
}

// Tags take one byte up to field 15 and two from field 16 on. type is field 16: 16 * 8 = 128,
// written 0x80 0x01. description is 99: 99 * 8 + 2 = 794, written 0x9A 0x06. tenant_uuid is 100:
// 802, written 0xA2 0x06. The bytes follow these numbers, although tenant_uuid is set before the
// other two.
TEST(SslSchema, ProfileEncodings) {
  SSLProfile p;
  p.set_uuid("u");
  p.set_name("n");
  p.set_tenant_uuid("t");
  // Added as 9 and then 1 so that the encoding can show that list order is kept and not sorted.
  // The result is 0x28 0x09 0x28 0x01, where 0x28 is field 5 as a varint.
  p.add_cipher_enums(TLS_RSA_WITH_AES_128_GCM_SHA256);  // 9
  p.add_cipher_enums(TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);  // 1
  p.set_type(SSL_PROFILE_TYPE_SYSTEM);
  p.set_description("d");
  ASSERT_TRUE(p.IsInitialized());  // an empty accepted_versions is allowed by the message
  // cipher_enums one tag per element; type, description, tenant_uuid with two-byte tags.
  EXPECT_EQ(p.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x09, 0x28, 0x01, 0x80, 0x01, 0x02, 0x9A, 0x06,
                   0x01, 'd', 0xA2, 0x06, 0x01, 't'}));

  // The packed form of cipher_enums is read too; an undeclared suite (21) is kept
  // as unknown field 5.
  SSLProfile packed;
  // Tag 0x2A is field 5 with wire type 2, followed by a length of 3 and the numbers 9, 21 and 1.
  // The middle one isn't a declared suite, so the list ends up with two elements, which close
  // ranks but keep their order.
  ASSERT_TRUE(packed.ParsePartialFromString(Bytes({0x2A, 0x03, 0x09, 0x15, 0x01})));
  ASSERT_EQ(packed.cipher_enums_size(), 2);
  EXPECT_EQ(packed.cipher_enums(0), TLS_RSA_WITH_AES_128_GCM_SHA256);
  EXPECT_EQ(packed.cipher_enums(1), TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);
  ASSERT_EQ(Unknown(packed).field_count(), 1);
  EXPECT_EQ(Unknown(packed).field(0).number(), 5);
  // The number is kept as a varint of its own, cut out of the packed block. Its place between the
  // two known suites is lost, since cipher_enums holds no gap for it.
  EXPECT_EQ(Unknown(packed).field(0).varint(), 21u);
}

TEST(SslSchema, RequiredFieldsAndTheirDefaults) {
  // A profile holding a version element whose type was never set.
  SSLProfile p;
  p.set_uuid("u");
  p.set_name("n");
  p.set_tenant_uuid("t");
  // Adds an element with nothing set in it. Its type would read TLS 1.1 through the declared
  // default, but a default doesn't satisfy a required field, so the whole profile counts as
  // uninitialized.
  p.add_accepted_versions();
  EXPECT_FALSE(p.IsInitialized());
  // The error string gives the path of each missing field, with the index for repeated ones.
  // Matching a part of it keeps the check independent of other fields that may be missing at the
  // same time.
  EXPECT_THAT(p.InitializationErrorString(), HasSubstr("accepted_versions[0].type"));
  p.mutable_accepted_versions(0)->set_type(SSL_VERSION_TLS1_2);
  p.add_tags();
  EXPECT_THAT(p.InitializationErrorString(), HasSubstr("tags[0].value"));

  // self_signed reads false but must be set.
  SSLCertificateRequest req;
  req.set_name("n");
  req.set_common_name("c");
  EXPECT_FALSE(req.self_signed());
  EXPECT_FALSE(req.IsInitialized());
  req.set_self_signed(false);
  EXPECT_TRUE(req.IsInitialized());
  // No default is declared for this type; the value is just the first of SSLCertificateType. The
  // 365 on the next line, in contrast, is a declared default.
  EXPECT_EQ(req.type(), SSL_CERTIFICATE_TYPE_VIRTUALSERVICE);
  EXPECT_EQ(req.days_until_expire(), 365);
  // Calling the mutable getter is enough to make the submessage present. From then on its required
  // algorithm counts, whereas an absent optional submessage isn't checked, which is why the
  // request was initialized a few lines earlier.
  req.mutable_key_params();  // present without its algorithm
  EXPECT_EQ(req.key_params().algorithm(), SSL_KEY_ALGORITHM_RSA);
  EXPECT_FALSE(req.IsInitialized());
  req.mutable_key_params()->set_algorithm(SSL_KEY_ALGORITHM_EC);
  req.add_dynamic_params()->set_value("v");
  EXPECT_THAT(req.InitializationErrorString(), HasSubstr("dynamic_params[0].name"));

  // A key-and-certificate object needs a certificate, whose key_params needs its algorithm.
  SSLKeyAndCertificate kc;
  kc.set_uuid("u");
  kc.set_name("n");
  kc.set_tenant_uuid("t");
  EXPECT_FALSE(kc.IsInitialized());
  // An empty certificate satisfies the requirement because SSLCertificate has no required field of
  // its own. The check goes down through present submessages, so adding an empty key_params inside
  // it, two lines on, makes the outer object uninitialized again.
  kc.mutable_certificate();
  EXPECT_TRUE(kc.IsInitialized());
  kc.mutable_certificate()->mutable_key_params();
  EXPECT_FALSE(kc.IsInitialized());
  EXPECT_THAT(kc.InitializationErrorString(), HasSubstr("certificate.key_params.algorithm"));

  // Other required sets.
  CertificateManagementProfile cmp;
  cmp.set_uuid("u");
  cmp.set_name("n");
  cmp.set_tenant_uuid("t");
  EXPECT_THAT(cmp.InitializationErrorString(), HasSubstr("script_path"));
  PKIProfileImport imp;
  // Compared as a whole, unlike the substring checks above: the result also proves that name is
  // the one required field of the import object.
  EXPECT_EQ(imp.InitializationErrorString(), "name");
  EXPECT_TRUE(SSLKeyAndCertificateExt().IsInitialized());
  EXPECT_TRUE(CRL().IsInitialized());
}

TEST(SslSchema, KeyParamsAreIndependentFieldsNotAOneof) {
  SSLKeyParams params;
  params.set_algorithm(SSL_KEY_ALGORITHM_EC);
  // In a oneof, touching ec_params on the next line would clear rsa_params. Here both stay, even
  // though the algorithm says EC. The m_union and union_enum options are metadata that the
  // generated setters don't act on.
  params.mutable_rsa_params()->set_exponent(3);
  params.mutable_ec_params()->set_curve(SSL_KEY_EC_CURVE_SECP384R1);
  EXPECT_TRUE(params.has_rsa_params());
  EXPECT_TRUE(params.has_ec_params());
  // Reads as algorithm 2 (0x08 0x02), then field 2 with two bytes holding exponent 3 (0x10 0x03),
  // then field 3 with two bytes holding curve 2 (0x08 0x02). The unset key_size isn't written,
  // although it reads 2048 bits.
  EXPECT_EQ(params.SerializeAsString(), Bytes({0x08, 0x02, 0x12, 0x02, 0x10, 0x03, 0x1A, 0x02, 0x08, 0x02}));
  EXPECT_EQ(SSLKeyRSAParams().key_size(), SSL_KEY_2048_BITS);
  EXPECT_EQ(SSLKeyRSAParams().exponent(), 65537u);
  EXPECT_EQ(SSLKeyECParams().curve(), SSL_KEY_EC_CURVE_SECP256R1);
}

TEST(SslSchema, CertificateAndObjectEncodings) {
  SSLCertificate cert;
  EXPECT_EQ(cert.expiry_status(), SSL_CERTIFICATE_GOOD);
  EXPECT_EQ(cert.days_until_expire(), 365);
  EXPECT_EQ(cert.SerializeAsString(), "");
  cert.set_days_until_expire(365);
  // Field 19 as a varint gives 19 * 8 = 152, written 0x98 0x01. The value 365 is 2 * 128 + 109, so
  // its low seven bits go out first as 0xED with the continuation bit, followed by 0x02. An unset
  // field reads the same 365 but writes nothing, as the empty result before shows.
  EXPECT_EQ(cert.SerializeAsString(), Bytes({0x98, 0x01, 0xED, 0x02}));
  // Needed so that the next encoding holds expiry_status by itself; the 365 set above would
  // otherwise be written after it.
  cert.Clear();
  cert.set_expiry_status(SSL_CERTIFICATE_EXPIRED);
  EXPECT_EQ(cert.SerializeAsString(), Bytes({0x80, 0x01, 0x02}));

  // tenant_uuid (declared before 12) is written last, after key_base64 (18).
  SSLKeyAndCertificate kc;
  // Set first on purpose, to show that the order of the calls has no effect on the bytes.
  // tenant_uuid is field 100 and lands at the end, behind key_base64, whose tag is 18 * 8 = 144,
  // written 0x90 0x01.
  kc.set_tenant_uuid("t");
  kc.set_key_base64(true);
  kc.set_uuid("u");
  kc.set_name("n");
  // Present but empty, which the encoding shows as tag 0x22 with length 0x00. Left out, the
  // required certificate would be missing from the object.
  kc.mutable_certificate();
  EXPECT_EQ(kc.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x22, 0x00, 0x90, 0x01, 0x01, 0xA2, 0x06, 0x01, 't'}));
  EXPECT_EQ(kc.type(), SSL_CERTIFICATE_TYPE_VIRTUALSERVICE);
  EXPECT_EQ(kc.status(), SSL_CERTIFICATE_FINISHED);
  EXPECT_EQ(kc.format(), SSL_PEM);
  EXPECT_EQ(SSLKeyAndCertificateExt().format(), SSL_PEM);

  // status 2 is not a value: kept as unknown field 7.
  SSLKeyAndCertificate odd;
  ASSERT_TRUE(odd.ParsePartialFromString(Bytes({0x38, 0x02})));
  // Neither has_status() nor status() reveals that a number came in: the first says unset and the
  // second reads the default. The value lives on in the unknown fields, which is how the last
  // check gets back the same two bytes, 0x38 (field 7) and 0x02.
  EXPECT_FALSE(odd.has_status());
  EXPECT_EQ(odd.status(), SSL_CERTIFICATE_FINISHED);
  EXPECT_EQ(odd.SerializePartialAsString(), Bytes({0x38, 0x02}));

  // The certificate management profile writes tenant_uuid after script_path.
  CertificateManagementProfile cmp;
  cmp.set_tenant_uuid("t");
  cmp.set_script_path("p");
  EXPECT_EQ(cmp.SerializePartialAsString(), Bytes({0x22, 0x01, 'p', 0xA2, 0x06, 0x01, 't'}));
}

TEST(SslSchema, PkiProfileDefaultsAndEncodings) {
  PKIProfile p;
  EXPECT_TRUE(p.crl_check());
  EXPECT_TRUE(p.validate_only_leaf_crl());
  EXPECT_FALSE(p.ignore_peer_chain());
  EXPECT_FALSE(p.is_federated());
  EXPECT_EQ(p.SerializePartialAsString(), "");
  p.set_crl_check(false);
  // An explicit false must be written, tag 0x38 for field 7 and then 0x00, because the declared
  // default is true. A reader that found nothing on the wire would take the check to be on.
  EXPECT_EQ(p.SerializePartialAsString(), Bytes({0x38, 0x00}));
  p.Clear();
  p.set_is_federated(true);
  // is_federated is field 99 as a varint: 99 * 8 = 792, written 0x98 0x06. The Clear before it
  // removes the explicit crl_check, so nothing else is in the output.
  EXPECT_EQ(p.SerializePartialAsString(), Bytes({0x98, 0x06, 0x01}));

  // Number 6 is not a field of the profile.
  PKIProfile six;
  // Byte 0x30 is field 6 as a varint. A number that the message doesn't declare is no parse error;
  // the field is set aside with its number and value.
  ASSERT_TRUE(six.ParsePartialFromString(Bytes({0x30, 0x01})));
  ASSERT_EQ(Unknown(six).field_count(), 1);
  EXPECT_EQ(Unknown(six).field(0).number(), 6);
  EXPECT_EQ(CRL().update_interval(), 0);  // no declared default: one day is the meaning of unset

  // A CA certificate whose key_params lacks its algorithm leaves the profile uninitialized.
  PKIProfile prof;
  prof.set_uuid("u");
  prof.set_name("n");
  prof.set_tenant_uuid("t");
  // The check for required fields also goes through the elements of repeated fields, so one
  // incomplete certificate is enough to hold back the whole profile. Removing key_params repairs
  // it as well as filling in the algorithm would.
  prof.add_ca_certs()->mutable_key_params();
  EXPECT_FALSE(prof.IsInitialized());
  prof.mutable_ca_certs(0)->clear_key_params();
  EXPECT_TRUE(prof.IsInitialized());
}

// ---- dos.proto ---------------------------------------------------------------------------------

TEST(DosSchema, EventDetailsAreWrittenInNumberOrder) {
  // The fields are set from number 7 down to 2, the reverse of the order in which they are
  // written, so the bytes can't match by accident of the call order.
  DosAttackEventDetails ev;
  ev.add_meta_data()->set_url("/");
  ev.set_attack_count(2.0);
  ev.add_ipgroup_uuids("g");
  ev.add_urls("u");
  ev.add_src_ips("s");
  ev.set_attack(SYN_FLOOD);
  // attack goes first as 0x10 0x64, which is field 2 with 100. The three strings follow as fields
  // 3, 4 and 5. Tag 0x31 is field 6 with eight fixed bytes; 2.0 is stored low byte first, so its
  // one non-zero byte, 0x40, comes last. Field 7 wraps the url in three bytes.
  EXPECT_EQ(ev.SerializeAsString(),
            Bytes({0x10, 0x64, 0x1A, 0x01, 's', 0x22, 0x01, 'u', 0x2A, 0x01, 'g', 0x31, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x40, 0x3A, 0x03, 0x0A, 0x01, '/'}));

  // Field 1 is not one of its fields.
  DosAttackEventDetails one;
  // Field 1 with the value 5, which would be a valid AttackType number. It isn't taken for the
  // attack, which is field 2, so attack() goes on reading the first enum value, LAND.
  ASSERT_TRUE(one.ParsePartialFromString(Bytes({0x08, 0x05})));
  EXPECT_EQ(Unknown(one).field_count(), 1);
  EXPECT_EQ(one.attack(), LAND);
}

TEST(DosSchema, DefaultsAndRequiredFields) {
  // thresh_period reads 5 but must be set, even to 5.
  DosThresholdProfile prof;
  EXPECT_EQ(prof.thresh_period(), 5);
  EXPECT_FALSE(prof.has_thresh_period());
  EXPECT_FALSE(prof.IsInitialized());
  prof.set_thresh_period(5);
  EXPECT_TRUE(prof.IsInitialized());
  // Setting attack leaves the element without its two bounds, and both paths appear in the one
  // error string. The profile itself was complete a line earlier.
  prof.add_thresh_info()->set_attack(SYN_FLOOD);
  EXPECT_THAT(prof.InitializationErrorString(), HasSubstr("thresh_info[0].min_value"));
  EXPECT_THAT(prof.InitializationErrorString(), HasSubstr("thresh_info[0].max_value"));
  // Takes back the explicit 5, so the getter reads the same number as before while the required
  // field is missing once more.
  prof.Clear();
  EXPECT_EQ(prof.thresh_period(), 5);
  EXPECT_FALSE(prof.has_thresh_period());

  MaliciousIpInfo info;
  EXPECT_EQ(info.dos_dimension(), DOS_IP);
  EXPECT_EQ(info.type(), LAND);
  // type is reported as missing although it reads LAND, while dos_dimension isn't in the list,
  // because a field with a declared default can still be optional. The exact comparison fixes the
  // full set of required fields.
  EXPECT_EQ(info.InitializationErrorString(), "src_ip, count, type, dst_ip");
  DosMetrics metrics;
  metrics.set_node_obj_id("se-1");
  // An empty attacker entry lacks its four required fields, and that by itself makes the metrics
  // uninitialized, whatever else they hold.
  metrics.add_attacker_info();
  EXPECT_FALSE(metrics.IsInitialized());
  // The names come in declaration order, not number order: attack_count is field 6 but is declared
  // before attack, field 2.
  EXPECT_EQ(DosAttackEventDetails().InitializationErrorString(), "attack_count, attack");

  // Negative counts take ten bytes; addresses at most five.
  DosThreshold t;
  t.set_min_value(-1);
  // A negative number is sign-extended to 64 bits before it is written as a varint. At seven bits
  // a byte that takes ten bytes, and the tag makes eleven.
  EXPECT_EQ(t.SerializePartialAsString().size(), 11u);
  // The largest 32-bit address needs five varint bytes: four bytes of 0xFF carry 28 bits and 0x0F
  // the last four. info was only read so far, so nothing but this field is in the output.
  info.set_src_ip(0xFFFFFFFFu);
  EXPECT_EQ(info.SerializePartialAsString(), Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

// ---- hsm.proto ---------------------------------------------------------------------------------

TEST(HsmSchema, DefaultsAndRequiredFields) {
  HSMThalesNetHsm dev;
  EXPECT_EQ(dev.remote_port(), 9004u);
  EXPECT_EQ(dev.module_id(), 0u);
  EXPECT_EQ(dev.priority(), 100u);
  dev.mutable_remote_ip()->set_addr("10.0.0.1");
  dev.mutable_remote_ip()->set_type(V4);
  dev.set_esn("e");
  dev.set_keyhash("k");
  EXPECT_FALSE(dev.IsInitialized());  // priority reads 100 but is unset
  // The exact match also shows that remote_port and module_id aren't required: they are unset too
  // but don't appear. Of the three fields with a declared default, just priority has to be set.
  EXPECT_EQ(dev.InitializationErrorString(), "priority");
  dev.set_priority(100);
  EXPECT_TRUE(dev.IsInitialized());
  // Looks at the last two bytes alone: tag 0x30 for field 6 and 0x64 for 100. That avoids spelling
  // out the encoded address, whose layout belongs to another schema.
  EXPECT_EQ(dev.SerializeAsString().substr(dev.SerializeAsString().size() - 2), Bytes({0x30, 0x64}));

  EXPECT_EQ(HSMThalesRFS().port(), 9004u);
  HSMSafenetLuna luna;
  EXPECT_FALSE(luna.is_ha());
  EXPECT_FALSE(luna.use_dedicated_network());
  EXPECT_FALSE(luna.IsInitialized());
  // Sets the value that the getter already returned; what changes is the presence.
  // use_dedicated_network stays unset, and the message is complete without it.
  luna.set_is_ha(false);
  EXPECT_TRUE(luna.IsInitialized());
  luna.add_node_info();
  EXPECT_THAT(luna.InitializationErrorString(), HasSubstr("node_info[0].client_ip"));
  // Nothing is declared as default here. The value is the first one of HSMType, so an unset type
  // can't be told from a chosen netHSM without has_type().
  EXPECT_EQ(HardwareSecurityModule().type(), HSM_TYPE_THALES_NETHSM);
}

TEST(HsmSchema, SettingsAreNotTiedToTheType) {
  HardwareSecurityModuleGroup group;
  group.set_uuid("u");
  group.set_name("n");
  group.set_tenant_uuid("t");
  // Points into the group, which keeps ownership. The later edits through this pointer, such as
  // the added netHSM, therefore change what the group reports about itself.
  HardwareSecurityModule* hsm = group.mutable_hsm();
  // The type and the sections are separate fields. With the empty section below, hsm encodes to
  // the four bytes 0x08 0x03 0x2A 0x00, which explains the length 0x04 after its tag 0x1A.
  hsm->set_type(HSM_TYPE_AWS_CLOUDHSM);
  hsm->mutable_cloudhsm();
  EXPECT_TRUE(group.IsInitialized());
  // The empty cloudhsm section is written as an empty field 5; tenant_uuid last.
  EXPECT_EQ(group.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x04, 0x08, 0x03, 0x2A,
                                              0x00, 0xA2, 0x06, 0x01, 't'}));
  // A netHSM element without esn makes the whole group uninitialized.
  HSMThalesNetHsm* dev = hsm->add_nethsm();
  // The element goes into a group whose type is AWS CloudHSM. The message accepts that mix, and
  // what it objects to is just the missing esn. Once that is set, the group is initialized with
  // both kinds of settings in it.
  dev->mutable_remote_ip()->set_addr("a");
  dev->mutable_remote_ip()->set_type(V4);
  dev->set_keyhash("k");
  dev->set_priority(1);
  EXPECT_FALSE(group.IsInitialized());
  EXPECT_THAT(group.InitializationErrorString(), HasSubstr("hsm.nethsm[0].esn"));
  dev->set_esn("e");
  EXPECT_TRUE(group.IsInitialized());

  // An undeclared type number is kept as unknown field 1.
  HardwareSecurityModule odd;
  ASSERT_TRUE(odd.ParsePartialFromString(Bytes({0x08, 0x04})));
  EXPECT_FALSE(odd.has_type());
  EXPECT_EQ(odd.SerializePartialAsString(), Bytes({0x08, 0x04}));
}

// ---- waf.proto ---------------------------------------------------------------------------------

TEST(WafSchema, ConfigDefaultsAndWireOrder) {
  WafProfile profile;
  const WafConfig& config = profile.config();  // absent: reads every default
  // Reading through config() hasn't created the submessage. The reference leads to the shared
  // default instance of WafConfig and not to a part of the profile, so the profile still encodes
  // to nothing at the end of the block.
  EXPECT_FALSE(profile.has_config());
  EXPECT_EQ(config.request_hdr_default_action(), "phase:1,deny,status:403,log,auditlog");
  EXPECT_EQ(config.response_body_default_action(), "phase:4,deny,status:403,log,auditlog");
  EXPECT_EQ(config.argument_separator(), "&");
  EXPECT_EQ(config.client_request_max_body_size(), 32u);
  EXPECT_EQ(config.server_response_max_body_size(), 128u);
  EXPECT_EQ(config.regex_match_limit(), 30000u);
  EXPECT_EQ(config.max_execution_time(), 50u);
  EXPECT_TRUE(config.ignore_incomplete_request_body_error());
  EXPECT_EQ(profile.SerializePartialAsString(), "");

  // static_extensions (16) follows 15 and precedes 17 on the wire; repeated
  // enums are written one tag per element.
  WafConfig c;
  // The expected bytes start with field 5, holding ONE_ONE (2) and then ONE_ZERO (1) in the order
  // they were added. Field 15 has the last one-byte tag, 0x78; field 16 needs two, 0x82 0x01, and
  // field 17 has 0x88 0x01.
  c.set_regex_match_limit(1);
  c.add_static_extensions(".x");
  c.set_buffer_response_body_for_inspection(true);
  c.add_allowed_http_versions(ONE_ONE);
  c.add_allowed_http_versions(ONE_ZERO);
  EXPECT_EQ(c.SerializeAsString(),
            Bytes({0x28, 0x02, 0x28, 0x01, 0x78, 0x01, 0x82, 0x01, 0x02, '.', 'x', 0x88, 0x01, 0x01}));

  // An exclusion entry without criteria compares with EQUALS, case-sensitive.
  WafExcludeListEntry entry;
  entry.set_uri_path("/a");
  // uri_match_criteria was never set. The values come from its default instance, where both are
  // declared defaults, so a reader should test the presence if it has to tell an omitted criterion
  // from a chosen one.
  EXPECT_EQ(entry.uri_match_criteria().match_op(), EQUALS);
  EXPECT_EQ(entry.uri_match_criteria().match_case(), SENSITIVE);
  entry.mutable_client_subnet()->mutable_ip_addr()->set_addr("10.0.0.0");
  entry.mutable_client_subnet()->mutable_ip_addr()->set_type(V4);
  EXPECT_FALSE(entry.IsInitialized());  // the prefix lacks its mask
}

TEST(WafSchema, PolicyDefaultsAndRequiredFields) {
  WafPolicy policy;
  EXPECT_EQ(policy.mode(), WAF_MODE_DETECTION_ONLY);
  EXPECT_EQ(policy.paranoia_level(), WAF_PARANOIA_LEVEL_LOW);
  EXPECT_EQ(policy.failure_mode(), WAF_FAILURE_MODE_OPEN);
  EXPECT_TRUE(policy.allow_mode_delegation());
  // learning is absent as well, so this getter and the four after it read the defaults of
  // WafLearning through its default instance, without adding the section to the policy.
  EXPECT_FALSE(policy.learning().enable());
  EXPECT_EQ(policy.learning().sampling_percent(), 10u);
  EXPECT_EQ(policy.learning().confidence(), 90u);
  EXPECT_EQ(policy.learning().path_summarization_threshold(), 5u);
  EXPECT_EQ(policy.learning().arg_summarization_threshold(), 3u);
  EXPECT_TRUE(WafRule().enable());
  EXPECT_FALSE(WafRule().force_detection());
  EXPECT_TRUE(WafRuleGroup().enable());

  policy.set_uuid("u");
  policy.set_name("n");
  policy.set_tenant_uuid("t");
  // uuid, name and tenant_uuid are enough: mode, paranoia_level and failure_mode are optional and
  // keep reading their defaults.
  EXPECT_TRUE(policy.IsInitialized());
  // The returned pointer leads to the element inside the policy, so index and rules set through it
  // below count for the policy's own check.
  WafRuleGroup* group = policy.add_pre_crs_groups();
  EXPECT_THAT(policy.InitializationErrorString(), HasSubstr("pre_crs_groups[0].index"));
  group->set_index(1);
  // The group is complete by now, so the path reported next lies one level deeper, at the rule.
  // Setting the name doesn't help; the index is what the rule requires.
  group->add_rules()->set_name("r");
  EXPECT_THAT(policy.InitializationErrorString(), HasSubstr("pre_crs_groups[0].rules[0].index"));
  group->mutable_rules(0)->set_index(1);
  // Goes down from group to rule to exclude entry to subnet. An entry with nothing set would pass,
  // but the subnet that is made present here has required parts of its own.
  group->mutable_rules(0)->add_exclude_list()->mutable_client_subnet();
  EXPECT_FALSE(policy.IsInitialized());

  WafCRS crs;
  crs.set_uuid("c");
  crs.add_groups();
  EXPECT_THAT(crs.InitializationErrorString(), HasSubstr("groups[0].index"));
  // A bare profile lists three names and no more, so config isn't required, in line with the
  // profile above that reads its defaults without having one.
  EXPECT_EQ(WafProfile().InitializationErrorString(), "uuid, name, tenant_uuid");
}

TEST(WafSchema, UndeclaredModesStayUnknown) {
  struct Case {
    std::string bytes;
    int field;
  };
  // paranoia_level 4, mode 2, failure_mode 2.
  const Case cases[] = {{Bytes({0x50, 0x04}), 10}, {Bytes({0x28, 0x02}), 5}, {Bytes({0x70, 0x02}), 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    WafPolicy p;
    // The partial parse is needed because the input holds a single field, so the required uuid,
    // name and tenant_uuid are missing and ParseFromString would return false.
    ASSERT_TRUE(p.ParsePartialFromString(c.bytes));
    ASSERT_EQ(Unknown(p).field_count(), 1);
    EXPECT_EQ(Unknown(p).field(0).number(), c.field);
    // Holds in each case for one of two reasons: in the first the number 4 was refused and the
    // getter falls back to its default, in the other two paranoia_level isn't in the input at all.
    EXPECT_EQ(p.paranoia_level(), WAF_PARANOIA_LEVEL_LOW);
    // Nothing is lost on the way through: the refused number is written back from the unknown
    // fields with its original tag, for example 0x50 (field 10) and 0x04.
    EXPECT_EQ(p.SerializePartialAsString(), c.bytes);
  }
  WafRule rule;
  ASSERT_TRUE(rule.ParsePartialFromString(Bytes({0x48, 0x02})));  // mode 2
  EXPECT_FALSE(rule.has_mode());
  // In a rule the mode is field 9 (0x48), in the policy it is field 5 (0x28). The number 2 is
  // refused in both, since WafMode ends at 1.
  EXPECT_EQ(Unknown(rule).field(0).number(), 9);
}

}  // namespace
