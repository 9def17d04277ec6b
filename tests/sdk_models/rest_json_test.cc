// Writing and reading objects in the REST JSON form: keys, references, which
// fields are written, value forms, masking, and the errors of both ways.
#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"
#include "tests/sdk_models/rest_json_util.h"

namespace {

using kuv::sdk::RestObject;
using kuv::sdk::testing::Read;
using kuv::sdk::testing::ReadOk;
using kuv::sdk::testing::TryWrite;
using kuv::sdk::testing::Write;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The write step is a function, not a ready text, so the object is built inside CheckWrites and a
// failure there is reported under the row's name. The wanted text is compared character by
// character, which also fixes the order of the keys and the absence of spaces.
struct WriteRow {
  const char* name;
  std::function<std::string()> write;
  const char* want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void CheckWrites(const std::vector<WriteRow>& rows) {
  for (const WriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.write(), row.want);
  }
}

// The rows separate three cases. A plain optional field is written only when it is set and not
// zero or empty. Required fields, and some optional ones, are written even when unset. A
// floating-point field with a non-zero default is written whenever it is set, so that a 0 is not
// lost.
TEST(RestWrite, WhichFieldsAreWritten) {
  CheckWrites({
      {"a false boolean is left out even where the schema default is true",
       [] {
         RestObject<::Pool> o;
         o.msg.set_name("p");
         // The setter marks the field as present, yet presence alone does not get a false boolean
         // written. The text is the same as for a pool whose enabled was never touched.
         o.msg.set_enabled(false);
         return Write(o);
       },
       R"({"name":"p"})"},
      {"a true boolean is written",
       [] {
         RestObject<::Pool> o;
         o.msg.set_name("p");
         o.msg.set_enabled(true);
         return Write(o);
       },
       R"({"name":"p","enabled":true})"},
      {"a 0 is left out even where the schema default is 1",
       [] {
         RestObject<::VirtualService> o;
         o.msg.set_name("vs");
         // Unlike the floating-point factor of AnalyticsProfile further down, an integer field
         // gets no special treatment for its non-zero default: the 0 is dropped although it was
         // set.
         o.msg.set_weight(0);
         return Write(o);
       },
       R"({"name":"vs"})"},
      {"a set empty text is left out",
       [] {
         RestObject<::Pool> o;
         o.msg.set_name("p");
         o.msg.set_description("");
         return Write(o);
       },
       R"({"name":"p"})"},
      {"required name written empty, empty uuid and tenant left out",
       [] {
         RestObject<::HealthMonitor> o;
         // Both fields are present but empty, and both vanish. Name and type are not touched here
         // and still appear, because they are required; an unset enum is written as an empty text.
         o.msg.set_uuid("");
         o.msg.set_tenant_uuid("");
         return Write(o);
       },
       R"({"name":"","type":""})"},
      {"uuid and tenant written when set, the object URI last",
       [] {
         RestObject<::HealthMonitor> o;
         o.msg.set_uuid("healthmonitor-1");
         o.msg.set_name("hm");
         o.msg.set_type(::HEALTH_MONITOR_TCP);
         // The message field is tenant_uuid but the key is tenant_ref. The URI goes out under that
         // key exactly as it was set.
         o.msg.set_tenant_uuid("https://c/api/tenant/admin");
         o.url = "https://c/api/healthmonitor/healthmonitor-1";
         return Write(o);
       },
       R"({"uuid":"healthmonitor-1","name":"hm","type":"HEALTH_MONITOR_TCP",)"
       R"("tenant_ref":"https://c/api/tenant/admin","url":"https://c/api/healthmonitor/healthmonitor-1"})"},
      {"optional number with a non-zero default: 0 is written when set",
       [] {
         RestObject<::AnalyticsProfile> o;
         o.msg.set_name("a");
         // Dropping this 0 would leave the same text as in the next row, where the field is unset,
         // and the two cases could no longer be told apart.
         o.msg.set_apdex_response_tolerated_factor(0);
         return Write(o);
       },
       R"({"name":"a","apdex_response_tolerated_factor":0})"},
      {"optional number with a non-zero default: left out when unset",
       [] {
         RestObject<::AnalyticsProfile> o;
         o.msg.set_name("a");
         return Write(o);
       },
       R"({"name":"a"})"},
      {"a floating-point field without default: 0 is left out",
       [] {
         RestObject<::SecureChannelToken> o;
         o.msg.set_name("t");
         // With no default in the schema there is nothing to tell the 0 apart from, so the general
         // rule applies and the set 0 is left out.
         o.msg.set_expiry_time(0);
         return Write(o);
       },
       R"({"name":"t"})"},
      {"an unset required nested object is null",
       [] { return Write(RestObject<::SSLKeyAndCertificate>()); },
       R"({"name":"","certificate":null})"},
      {"unset required texts, enums and numbers: zero values; floating point: null",
       [] { return Write(RestObject<::Alert>()); },
       R"({"name":"","alert_config_ref":"","level":"","reason":"","state":"","timestamp":null,)"
       R"("obj_uuid":"","obj_key":"","summary":""})"},
      {"a required floating-point field set to 0 is written",
       [] {
         RestObject<::Alert> o;
         // The row above shows null for the same member when unset. Setting it to 0 turns the null
         // into a number, so for a required floating-point field the written form keeps unset and
         // zero apart.
         o.msg.set_timestamp(0);
         o.msg.set_level(::ALERT_LOW);  // the first value, by name
         return Write(o);
       },
       R"({"name":"","alert_config_ref":"","level":"ALERT_LOW","reason":"","state":"","timestamp":0,)"
       R"("obj_uuid":"","obj_key":"","summary":""})"},
      {"always-written optional fields, in a nested record",
       [] {
         RestObject<::Gslb> o;
         o.msg.set_name("g");
         // The added site is empty, yet four of its members are written, so the rule for
         // always-written members also holds for records inside a list. The top object's
         // leader_cluster_uuid follows the same rule.
         o.msg.add_sites();
         return Write(o);
       },
       R"({"name":"g","sites":[{"cluster_uuid":"","name":"","username":"","password":""}],"leader_cluster_uuid":""})"},
      {"always-written optional nested object and number",
       [] {
         RestObject<::Cloud> o;
         o.msg.set_name("c");
         o.msg.set_vtype(::CLOUD_NONE);
         // Calling the mutable accessor is enough to make the nested object present. Its members
         // then come out with their zero values, nsx_poll_time as 0 and the others as empty texts.
         o.msg.mutable_nsx_configuration();
         return Write(o);
       },
       R"({"name":"c","vtype":"CLOUD_NONE","nsx_configuration":{"nsx_manager_name":"","nsx_manager_username":"",)"
       R"("nsx_manager_password":"","kuv_nsx_prefix":"","nsx_poll_time":0}})"},
      {"a set empty nested record is an empty object; an empty list is left out",
       [] {
         RestObject<::VirtualService> o;
         o.msg.set_name("vs");
         // Presence decides for a nested record: the accessor sets it, so {} is written although
         // nothing is inside. A list has no presence of its own, so services with no elements
         // cannot be told from one never touched and is left out.
         o.msg.mutable_analytics_policy();
         o.msg.clear_services();
         return Write(o);
       },
       R"({"name":"vs","analytics_policy":{}})"},
  });
}

// The JSON key is not simply the field name. pool_uuid becomes pool_ref and the plural
// ssl_key_and_certificate_uuids becomes ssl_key_and_certificate_refs, while port_uuid and
// vh_parent_vs_uuid keep their names. Values pass through unchanged under either kind of key.
TEST(RestWrite, ReferencesAndKeys) {
  RestObject<::VirtualService> o;
  o.msg.set_uuid("virtualservice-1");
  o.msg.set_name("vs");
  o.msg.set_pool_uuid("https://c/api/pool/pool-1");
  o.msg.add_ssl_key_and_certificate_uuids("https://c/api/sslkeyandcertificate/k1");
  o.msg.add_ssl_key_and_certificate_uuids("https://c/api/sslkeyandcertificate/k2");
  o.msg.set_vrf_context_uuid("https://c/api/vrfcontext/vrf-1");
  o.msg.set_vh_parent_vs_uuid("virtualservice-2");
  // Set after vh_parent_vs_uuid but written before it: the order of the setter calls has no
  // influence on the order of the keys.
  o.msg.set_port_uuid("port-7");
  o.msg.set_tenant_uuid("https://c/api/tenant/admin");
  EXPECT_EQ(Write(o),
            R"({"uuid":"virtualservice-1","name":"vs","pool_ref":"https://c/api/pool/pool-1",)"
            R"("ssl_key_and_certificate_refs":["https://c/api/sslkeyandcertificate/k1",)"
            R"("https://c/api/sslkeyandcertificate/k2"],"vrf_context_ref":"https://c/api/vrfcontext/vrf-1",)"
            R"("port_uuid":"port-7","vh_parent_vs_uuid":"virtualservice-2","tenant_ref":"https://c/api/tenant/admin"})");
}

TEST(RestWrite, ValueForms) {
  CheckWrites({
      {"64-bit integers as JSON numbers, not texts",
       [] {
         RestObject<::Gslb> o;
         o.msg.set_name("g");
         // Going through a double would give 9007199254740992 instead.
         o.msg.set_view_id(9007199254740993ull);  // 2^53 + 1: no double holds it
         return Write(o);
       },
       R"({"name":"g","leader_cluster_uuid":"","view_id":9007199254740993})"},
      {"the largest unsigned 64-bit value the form holds",
       [] {
         RestObject<::Gslb> o;
         o.msg.set_name("g");
         // The field is unsigned, but the form is signed, so the limit is 2^63 - 1 and not 2^64 -
         // 1.
         o.msg.set_view_id(std::numeric_limits<int64_t>::max());
         return Write(o);
       },
       R"({"name":"g","leader_cluster_uuid":"","view_id":9223372036854775807})"},
      {"list elements are 64-bit: every unsigned 32-bit value fits",
       [] {
         RestObject<::ControllerProperties> o;
         // 4294967295 would be refused in a single unsigned 32-bit field, whose limit is
         // 2147483647 as the next row shows. The 0 after it stays too: leaving out zeros applies
         // to single fields, since dropping a list element would shift the others.
         o.msg.add_ssl_certificate_expiry_warning_days(4294967295u);
         o.msg.add_ssl_certificate_expiry_warning_days(0);
         return Write(o);
       },
       R"({"ssl_certificate_expiry_warning_days":[4294967295,0]})"},
      {"the largest unsigned 32-bit value a single field holds",
       [] {
         RestObject<::VirtualService> o;
         o.msg.set_name("vs");
         o.msg.set_weight(2147483647u);
         return Write(o);
       },
       R"({"name":"vs","weight":2147483647})"},
      {"negative numbers and enum names",
       [] {
         RestObject<::AnalyticsProfile> o;
         o.msg.set_name("a");
         // The list is set before the factor but written after it. Its element keeps the minus
         // sign and is a plain number, not a text.
         o.msg.add_exclude_http_error_codes(-404);
         o.msg.set_apdex_response_tolerated_factor(-2.5);
         return Write(o);
       },
       R"({"name":"a","apdex_response_tolerated_factor":-2.5,"exclude_http_error_codes":[-404]})"},
      {"doubles: shortest text that reads back, exponent form far from 1",
       [] {
         RestObject<::SecureChannelToken> o;
         o.msg.set_name("t");
         std::string out;
         // The seven outputs are joined into one text to show where the notation changes. 1e20 is
         // still written in full digits and 1e21 with an exponent; at the small end 0.000001 stays
         // decimal and 1e-7 becomes 1e-07, with two exponent digits. 5e-324 is the smallest
         // positive double.
         for (double v : {0.1, 1e21, 1e-7, 123456789.125, 1e20, 0.000001, 5e-324}) {
           o.msg.set_expiry_time(v);
           out += Write(o);
         }
         return out;
       },
       R"({"name":"t","expiry_time":0.1}{"name":"t","expiry_time":1e+21}{"name":"t","expiry_time":1e-07})"
       R"({"name":"t","expiry_time":123456789.125}{"name":"t","expiry_time":100000000000000000000})"
       R"({"name":"t","expiry_time":0.000001}{"name":"t","expiry_time":5e-324})"},
      {"float fields are written as 32-bit values",
       [] {
         RestObject<::Pool> o;
         o.msg.set_name("p");
         ::Server* s = o.msg.add_servers();
         s->mutable_ip()->set_addr("10.0.0.1");
         s->mutable_ip()->set_type(::V4);
         // A float widened to double before printing would show its rounding error: 0.1f would
         // come out as 0.10000000149011612. The shortest text has to be found for the 32-bit
         // value.
         s->mutable_location()->set_latitude(37.7749f);
         s->mutable_location()->set_longitude(0.1f);
         return Write(o);
       },
       R"({"name":"p","servers":[{"ip":{"addr":"10.0.0.1","type":"V4"},"location":{"latitude":37.7749,"longitude":0.1}}]})"},
      {"bytes as text, unchanged",
       [] {
         RestObject<::ApplicationPersistenceProfile> o;
         o.msg.set_name("ap");
         o.msg.set_persistence_type(::PERSISTENCE_TYPE_HTTP_COOKIE);
         ::HttpCookiePersistenceKey* k = o.msg.mutable_http_cookie_persistence_profile()->add_key();
         k->set_name("k1");
         // The JSON carries this bytes field as the very text the message holds. Protobuf's own
         // JSON mapping would Base64-encode it, which the REST form does not do.
         k->set_aes_key("AQID");
         return Write(o);
       },
       R"({"name":"ap","persistence_type":"PERSISTENCE_TYPE_HTTP_COOKIE",)"
       R"("http_cookie_persistence_profile":{"key":[{"name":"k1","aes_key":"AQID"}]}})"},
      {"texts: quotes, backslashes and control characters escaped, UTF-8 as it is",
       [] {
         RestObject<::Pool> o;
         // The explicit length of 24 bytes is needed because the text contains a zero byte;
         // without it the string would end there and lose the final z. Only quotes, backslashes
         // and characters below 0x20 are escaped: 0x7f, the slash and the multi-byte characters go
         // out as they are. The wanted literal spells the zero byte as an escape, so it has no
         // real one that would cut the comparison short.
         o.msg.set_name(std::string("a\"b\\c\nd\te\x01\x1f\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0z", 24));
         return Write(o);
       },
       "{\"name\":\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0000z\"}"},
  });
}

// A value the form cannot carry makes the whole write fail; it is not rounded, cut or left out.
// The message gives the path in JSON keys, with list positions counted from 0, and then the type
// of the top object rather than that of the nested record.
TEST(RestWrite, ValuesWithoutJsonFormAreRefused) {
  struct Row {
    const char* name;
    std::function<absl::StatusOr<std::string>()> write;
    const char* want;
  };
  const Row rows[] = {
      {"NaN",
       [] {
         RestObject<::SecureChannelToken> o;
         o.msg.set_expiry_time(std::nan(""));
         return TryWrite(o);
       },
       "cannot write member expiry_time of SecureChannelToken: NaN and infinity have no JSON form"},
      {"minus infinity",
       [] {
         RestObject<::Alert> o;
         o.msg.set_timestamp(1);
         // The same check covers optional and required members: this one is optional, the NaN
         // above sits in another type's field.
         o.msg.set_last_throttle_timestamp(-std::numeric_limits<double>::infinity());
         return TryWrite(o);
       },
       "cannot write member last_throttle_timestamp of Alert: NaN and infinity have no JSON form"},
      {"float infinity, path through a list",
       [] {
         RestObject<::Pool> o;
         // This first server has nothing wrong with it and is there to make the reported index 1,
         // which shows that the path names the failing element and not just the list.
         o.msg.add_servers();
         o.msg.add_servers()->mutable_location()->set_latitude(std::numeric_limits<float>::infinity());
         return TryWrite(o);
       },
       "cannot write member servers[1].location.latitude of Pool: NaN and infinity have no JSON form"},
      {"unsigned 32-bit value above the signed range",
       [] {
         RestObject<::VirtualService> o;
         // 2147483648 is 2^31, one more than the largest value accepted in the ValueForms test.
         // The field itself could hold it, so the refusal comes from the form and not from the
         // message.
         o.msg.set_weight(2147483648u);
         return TryWrite(o);
       },
       "cannot write member weight of VirtualService: the value is above the signed 32-bit range of the REST form"},
      {"unsigned 64-bit value above the signed range, in a list",
       [] {
         RestObject<::ServiceEngineGroup> o;
         o.msg.add_auto_rebalance_capacity_per_se(1);
         // 1ull << 63 is 9223372036854775808, one above the signed 64-bit maximum. The shift needs
         // the ull suffix, as a plain int is too narrow for it.
         o.msg.add_auto_rebalance_capacity_per_se(1ull << 63);
         return TryWrite(o);
       },
       "cannot write member auto_rebalance_capacity_per_se[1] of ServiceEngineGroup: the value is above the "
       "signed 64-bit range of the REST form"},
      {"text that is not UTF-8",
       [] {
         RestObject<::Pool> o;
         // 0xE9 opens a three-byte UTF-8 sequence, but the text ends right after it.
         o.msg.set_name("caf\xe9");
         return TryWrite(o);
       },
       "cannot write member name of Pool: the text is not valid UTF-8"},
      {"UTF-8 surrogate, in the object's URI",
       [] {
         RestObject<::Pool> o;
         // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow even
         // though the byte pattern looks regular. The URI is kept beside the message, so this also
         // shows that such texts get the same check as message fields.
         o.url = "https://c/\xed\xa0\x80";
         return TryWrite(o);
       },
       "cannot write member url of Pool: the text is not valid UTF-8"},
      {"a cut UTF-8 sequence at the end",
       [] {
         RestObject<::Pool> o;
         o.msg.add_health_monitor_uuids("ok");
         // Two bytes of a three-byte sequence: the check must not read on past the end of the
         // text. The path uses the key health_monitor_refs, not the field name
         // health_monitor_uuids.
         o.msg.add_health_monitor_uuids("\xe2\x82");
         return TryWrite(o);
       },
       "cannot write member health_monitor_refs[1] of Pool: the text is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    absl::StatusOr<std::string> out = row.write();
    // The status message is compared only once the write is known to have failed. A row that
    // unexpectedly succeeds ends the test here.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(out.status().message(), row.want);
  }
}

// The same objects are written with and without masking. Only the values of secrets differ between
// the two texts; keys, order and neighbouring members such as username stay the same. An empty
// password remains empty in the masked text, so a log still shows that none was set.
TEST(RestWrite, SecretsAreMaskedOnlyInTheLogForm) {
  RestObject<::Gslb> gslb;
  gslb.msg.set_name("g");
  ::GslbSite* site = gslb.msg.add_sites();
  site->set_name("s1");
  site->set_username("admin");
  site->set_password("s3cr3t!");
  gslb.msg.add_sites()->set_name("s2");  // no password: nothing to hide
  EXPECT_EQ(Write(gslb, /*mask_secrets=*/false),
            R"({"name":"g","sites":[{"cluster_uuid":"","name":"s1","username":"admin","password":"s3cr3t!"},)"
            R"({"cluster_uuid":"","name":"s2","username":"","password":""}],"leader_cluster_uuid":""})");
  EXPECT_EQ(Write(gslb, /*mask_secrets=*/true),
            R"({"name":"g","sites":[{"cluster_uuid":"","name":"s1","username":"admin","password":"****"},)"
            R"({"cluster_uuid":"","name":"s2","username":"","password":""}],"leader_cluster_uuid":""})");

  RestObject<::Cloud> cloud;
  cloud.msg.set_name("c");
  // A secret in a single nested object, after the one in a list above: masking has to follow both
  // kinds of nesting.
  cloud.msg.mutable_nsx_configuration()->set_nsx_manager_password("nsx-pw");
  cloud.msg.mutable_nsx_configuration()->set_nsx_manager_username("nsx-user");
  EXPECT_THAT(Write(cloud), HasSubstr(R"("nsx_manager_password":"nsx-pw")"));
  const std::string masked = Write(cloud, true);
  EXPECT_THAT(masked, HasSubstr(R"("nsx_manager_password":"****")"));
  EXPECT_THAT(masked, HasSubstr(R"("nsx_manager_username":"nsx-user")"));
  // The username check above shows that masking is not too broad; this one looks for the secret
  // anywhere in the text, not just under its own key.
  EXPECT_THAT(masked, Not(HasSubstr("nsx-pw")));

  // Lists of secrets: each element; key material without the sensitive
  // option: masked all the same.
  RestObject<::UserActivity> activity;
  // Masking replaces each element separately, so the log form still tells how many passwords there
  // were.
  activity.msg.add_previous_password("old-1");
  activity.msg.add_previous_password("old-2");
  EXPECT_EQ(Write(activity, true), R"({"previous_password":["****","****"]})");
  RestObject<::SystemConfiguration> system;
  ::NTPAuthenticationKey* key = system.msg.mutable_ntp_configuration()->add_ntp_authentication_keys();
  key->set_key_number(1);
  key->set_key("ntp-key-text");
  EXPECT_THAT(Write(system, true), HasSubstr(R"({"key_number":1,"key":"****"})"));
  // The unmasked text must keep the real key, because masking belongs to the log form alone.
  EXPECT_THAT(Write(system, false), HasSubstr(R"({"key_number":1,"key":"ntp-key-text"})"));
}

// WriteObject takes the type name and the message as separate arguments, so they can disagree. The
// name is looked up first, and then the message's type is compared with the one registered for
// that name; either failure gives an error in place of a text.
TEST(RestWrite, UnknownTypeOrAnotherMessageIsRefused) {
  std::string out;
  absl::Status s = kuv::sdk::models::WriteObject("NoSuchType", ::Pool(), {}, false, &out);
  EXPECT_EQ(s.message(), "unknown REST object type NoSuchType");
  // A known name with the wrong message: the error names the message type expected and the one
  // passed in.
  s = kuv::sdk::models::WriteObject("VirtualService", ::Pool(), {}, false, &out);
  EXPECT_EQ(s.message(), "REST object type VirtualService is held in VirtualService, not in Pool");
}

// These types differ from the plain schema messages. The two Gslb types have messages of their own
// in kuv::sdk::rest, and JobEntry uses a schema message but keeps further texts beside it. The
// usual rules for empty and always-written members hold for them as well.
TEST(RestObjectsWithoutSchemaMessage, WriteAndRead) {
  CheckWrites({
      {"GslbApplicationPersistenceProfile: name always",
       [] { return Write(RestObject<kuv::sdk::rest::GslbApplicationPersistenceProfile>()); },
       R"({"name":""})"},
      {"GslbApplicationPersistenceProfile: every text",
       [] {
         RestObject<kuv::sdk::rest::GslbApplicationPersistenceProfile> o;
         o.msg.set_uuid("gap-1");
         o.msg.set_name("n");
         o.msg.set_description("d");
         // In this message the field itself is called tenant_ref, so field name and key agree,
         // unlike tenant_uuid in the schema messages.
         o.msg.set_tenant_ref("https://c/api/tenant/t");
         o.url = "https://c/api/gslbapplicationpersistenceprofile/gap-1";
         return Write(o);
       },
       R"({"uuid":"gap-1","name":"n","description":"d","tenant_ref":"https://c/api/tenant/t",)"
       R"("url":"https://c/api/gslbapplicationpersistenceprofile/gap-1"})"},
      {"GslbHealthMonitor: name and type always",
       [] { return Write(RestObject<kuv::sdk::rest::GslbHealthMonitor>()); },
       R"({"name":"","type":""})"},
      {"GslbHealthMonitor: numbers and monitors",
       [] {
         RestObject<kuv::sdk::rest::GslbHealthMonitor> o;
         o.msg.set_name("ghm");
         // The type is a plain text in this message, not an enum, so the setter takes the name
         // directly.
         o.msg.set_type("HEALTH_MONITOR_HTTPS");
         o.msg.set_send_interval(10);
         // Zero and negative are treated differently: the port set to 0 is dropped, while the -1
         // of failed_checks is written. The TCP monitor below is present but empty and gives {}.
         o.msg.set_monitor_port(0);
         o.msg.set_failed_checks(-1);
         o.msg.mutable_https_monitor()->set_http_request("GET /");
         o.msg.mutable_tcp_monitor();
         return Write(o);
       },
       R"({"name":"ghm","type":"HEALTH_MONITOR_HTTPS","send_interval":10,"failed_checks":-1,)"
       R"("tcp_monitor":{},"https_monitor":{"http_request":"GET /"}})"},
      {"JobEntry: obj_key, expires_at, owner and type always",
       [] { return Write(RestObject<::JobEntry>()); },
       R"({"obj_key":"","expires_at":"","owner":"","type":""})"},
      {"JobEntry: every member",
       [] {
         RestObject<::JobEntry> o;
         o.msg.set_uuid("jobentry-1");
         // The schema message has this field but the form does not, so the value must not show up
         // in the text. The subjobs entry added below is left out for the same reason.
         o.msg.set_name("not in the form");
         o.msg.set_obj_key("vs-1");
         o.msg.set_expires_at("2024-01-01 00:00:00");
         o.msg.set_tenant_uuid("https://c/api/tenant/admin");
         o.msg.add_subjobs();
         o.url = "https://c/api/jobentry/jobentry-1";
         // Cookie, owner and type are members of the RestObject itself and not of its message.
         // Owner and type are written even when empty, as the row above shows, whereas cookie and
         // url appear only when filled.
         o.cookie = "c-1";
         o.owner = "gslb";
         o.type = "JOB_TYPE_GSLB_SERVICE";
         return Write(o);
       },
       R"({"uuid":"jobentry-1","obj_key":"vs-1","expires_at":"2024-01-01 00:00:00",)"
       R"("tenant_ref":"https://c/api/tenant/admin","url":"https://c/api/jobentry/jobentry-1","cookie":"c-1",)"
       R"("owner":"gslb","type":"JOB_TYPE_GSLB_SERVICE"})"},
  });

  auto job = ReadOk<::JobEntry>(
      R"({"uuid":"jobentry-2","name":"later","obj_key":"k","cookie":"c","owner":"o","type":"t","url":"u",)"
      R"("subjobs":[{}]})");
  EXPECT_EQ(job.msg.uuid(), "jobentry-2");
  EXPECT_EQ(job.msg.obj_key(), "k");
  // The reply does carry a name and a list of subjobs. Both are passed over without an error,
  // which mirrors what the write leaves out.
  EXPECT_FALSE(job.msg.has_name());
  EXPECT_EQ(job.msg.subjobs_size(), 0);
  EXPECT_EQ(job.cookie, "c");
  EXPECT_EQ(job.owner, "o");
  EXPECT_EQ(job.type, "t");
  EXPECT_EQ(job.url, "u");

  auto ghm = ReadOk<kuv::sdk::rest::GslbHealthMonitor>(
      R"({"name":"g","type":"HEALTH_MONITOR_DNS","receive_timeout":4,"dns_monitor":{"query_name":"a.example"}})");
  EXPECT_EQ(ghm.msg.receive_timeout(), 4);
  EXPECT_EQ(ghm.msg.dns_monitor().query_name(), "a.example");
}

// A reference comes back into the _uuid field it was written from. A reply that uses the field
// name as its key is not accepted as another spelling: pool_uuid is ignored and cannot overwrite
// what pool_ref brought.
TEST(RestRead, ReferencesRoundTrip) {
  const char* reply =
      R"({"uuid":"virtualservice-1","name":"vs","pool_ref":"https://c/api/pool/pool-1",)"
      R"("vrf_context_ref":"https://c/api/vrfcontext/vrf-1","vh_parent_vs_uuid":"virtualservice-2",)"
      R"("ssl_key_and_certificate_refs":["https://c/api/sslkeyandcertificate/k1"],)"
      R"("tenant_ref":"https://c/api/tenant/admin","url":"https://c/api/virtualservice/virtualservice-1",)"
      R"("pool_uuid":"ignored: not a key of the form","vrf_context_uuid":"ignored too"})";
  auto vs = ReadOk<::VirtualService>(reply);
  EXPECT_EQ(vs.msg.pool_uuid(), "https://c/api/pool/pool-1");
  EXPECT_EQ(vs.msg.vrf_context_uuid(), "https://c/api/vrfcontext/vrf-1");
  EXPECT_EQ(vs.msg.vh_parent_vs_uuid(), "virtualservice-2");
  ASSERT_EQ(vs.msg.ssl_key_and_certificate_uuids_size(), 1);
  EXPECT_EQ(vs.msg.ssl_key_and_certificate_uuids(0), "https://c/api/sslkeyandcertificate/k1");
  EXPECT_EQ(vs.url, "https://c/api/virtualservice/virtualservice-1");

  json back = json::parse(Write(vs));
  // Both sides are compared as parsed JSON, so the order of keys does not matter. The two ignored
  // keys are taken out of the wanted object, because the write must not bring them back.
  json want = json::parse(reply);
  want.erase("pool_uuid");
  want.erase("vrf_context_uuid");
  EXPECT_EQ(back, want);
}

// Ignoring works in both directions. A member outside the form is neither stored when read nor
// written when code sets it, and reading it is not an error.
TEST(RestRead, FieldsOfLaterVersionsAreIgnoredAndNeverWrittenBack) {
  auto vs = ReadOk<::VirtualService>(
      R"({"name":"vs","apic_contract_graph":"c:g","azure_availability_set":"as","traffic_enabled":true,)"
      R"("vip":[{"vip_id":"0","subnet6_uuid":"s6","ip6_address":{"addr":"::1","type":"V6"}}]})");
  EXPECT_FALSE(vs.msg.has_apic_contract_graph());
  EXPECT_FALSE(vs.msg.has_azure_availability_set());
  EXPECT_TRUE(vs.msg.traffic_enabled());
  EXPECT_EQ(vs.msg.vip(0).subnet6_uuid(), "s6");  // later, but in the form all the same
  // The value now really is in the message, so its absence from the text below is the doing of the
  // write and not of the earlier read.
  vs.msg.set_apic_contract_graph("set by code");
  EXPECT_EQ(Write(vs),
            R"({"name":"vs","vip":[{"vip_id":"0","ip6_address":{"addr":"::1","type":"V6"},"subnet6_uuid":"s6"}],)"
            R"("traffic_enabled":true})");
}

TEST(RestRead, ValueForms) {
  auto gslb = ReadOk<::Gslb>(R"({"name":"g","view_id":9223372036854775807})");
  EXPECT_EQ(gslb.msg.view_id(), 9223372036854775807ull);

  // Elements are read as 64-bit numbers, so 4294967295 is in range here. The 0 stays an element of
  // its own.
  auto cp = ReadOk<::ControllerProperties>(R"({"ssl_certificate_expiry_warning_days":[4294967295,30,0]})");
  EXPECT_THAT(cp.msg.ssl_certificate_expiry_warning_days(), ::testing::ElementsAre(4294967295u, 30u, 0u));

  // The latitude is given as the integer 1: a floating-point member accepts a number without a
  // fraction, while the reverse, 1.5 for an integer, is an error. The false for enabled is stored
  // as a set value, so code can tell it from a missing one.
  auto pool = ReadOk<::Pool>(
      R"({"name":"p","servers":[{"ip":{"addr":"10.0.0.1","type":"V4"},"ratio":0,"location":{"latitude":1}}],)"
      R"("lb_algorithm":"LB_ALGORITHM_ROUND_ROBIN","enabled":false})");
  ASSERT_EQ(pool.msg.servers_size(), 1);
  EXPECT_EQ(pool.msg.servers(0).ip().type(), ::V4);
  EXPECT_TRUE(pool.msg.servers(0).has_ratio());  // read 0 is set, left out when written
  EXPECT_EQ(pool.msg.servers(0).location().latitude(), 1.0f);
  EXPECT_EQ(pool.msg.lb_algorithm(), ::LB_ALGORITHM_ROUND_ROBIN);
  EXPECT_TRUE(pool.msg.has_enabled());
  EXPECT_FALSE(pool.msg.enabled());

  auto profile = ReadOk<::ApplicationPersistenceProfile>(
      R"({"name":"ap","http_cookie_persistence_profile":{"key":[{"aes_key":"AQID"}]}})");
  EXPECT_EQ(profile.msg.http_cookie_persistence_profile().key(0).aes_key(), "AQID");  // not Base64-decoded

  // An enum written empty because unset reads back as unset.
  auto hm = ReadOk<::HealthMonitor>(R"({"name":"","type":""})");
  EXPECT_FALSE(hm.msg.has_type());
  EXPECT_TRUE(hm.msg.has_name());
}

// One bad member does not stop the read. The error returned names the bad member by its path, and
// the rest of the reply is in the object even so. Callers must therefore not take a failed read to
// mean an untouched object.
TEST(RestRead, ABadMemberIsReportedAndTheOthersAreStillRead) {
  struct Row {
    const char* name;
    const char* reply;  // always also carries "description":"d"
    const char* want;
  };
  const Row rows[] = {
      {"unsigned 32-bit above the signed range", R"({"weight":2147483648,"description":"d"})",
       "cannot read member weight of VirtualService: the number is outside the signed 32-bit range"},
      {"unsigned 32-bit below the signed range", R"({"weight":-2147483649,"description":"d"})",
       "cannot read member weight of VirtualService: the number is outside the signed 32-bit range"},
      {"signed 32-bit below the range", R"({"description":"d","performance_limits":{"max_throughput":-2147483649}})",
       "cannot read member performance_limits.max_throughput of VirtualService: the number is outside the signed "
       "32-bit range"},
      {"number with a fraction for an integer", R"({"weight":1.5,"description":"d"})",
       "cannot read member weight of VirtualService: expected an integer, got a number"},
      {"text for an integer", R"({"weight":"3","description":"d"})",
       "cannot read member weight of VirtualService: expected an integer, got text"},
      {"number for a text", R"({"name":42,"description":"d"})",
       "cannot read member name of VirtualService: expected text, got an integer"},
      {"text for a boolean", R"({"enabled":"true","description":"d"})",
       "cannot read member enabled of VirtualService: expected a boolean, got text"},
      {"number for an enum", R"({"type":1,"description":"d"})",
       "cannot read member type of VirtualService: expected an enum name as text, got an integer"},
      {"object for a list", R"({"ssl_key_and_certificate_refs":{"a":1},"description":"d"})",
       "cannot read member ssl_key_and_certificate_refs of VirtualService: expected a list, got an object"},
      {"list for a nested object", R"({"analytics_policy":[],"description":"d"})",
       "cannot read member analytics_policy of VirtualService: expected an object, got a list"},
      {"bad element of a list, good ones kept", R"({"vh_domain_name":["a",null,"b"],"description":"d"})",
       "cannot read member vh_domain_name[1] of VirtualService: expected text, got null"},
      {"deep inside lists", R"({"services":[{"port":80},{"port":"http"}],"description":"d"})",
       "cannot read member services[1].port of VirtualService: expected an integer, got text"},
      {"the first of two errors", R"({"description":"d","enabled":1,"weight":-5})",
       "cannot read member enabled of VirtualService: expected a boolean, got an integer"},
      {"the object's URI", R"({"url":7,"description":"d"})",
       "cannot read member url of VirtualService: expected text, got an integer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestObject<::VirtualService> vs;
    absl::Status s = Read(row.reply, &vs);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), row.want);
    // The description stands after the bad member in some rows and before it in others, so reading
    // has to continue past the error.
    EXPECT_EQ(vs.msg.description(), "d");
  }

  // The good elements of a list and the good members beside a bad one.
  RestObject<::VirtualService> vs;
  // The null at index 1 is dropped and the good elements close up, giving two elements from three;
  // positions after a bad one no longer match the reply. The service with the bad enable_ssl stays
  // in its list with its port.
  EXPECT_FALSE(Read(R"({"vh_domain_name":["a",null,"b"],"services":[{"port":80,"enable_ssl":"x"}]})", &vs).ok());
  EXPECT_THAT(vs.msg.vh_domain_name(), ::testing::ElementsAre("a", "b"));
  ASSERT_EQ(vs.msg.services_size(), 1);
  EXPECT_EQ(vs.msg.services(0).port(), 80);

  RestObject<::ControllerProperties> cp;
  // 9223372036854775808 is 2^63, one above the signed maximum. Without a range check it could wrap
  // to a negative number.
  EXPECT_EQ(Read(R"({"ssl_certificate_expiry_warning_days":[1,9223372036854775808]})", &cp).message(),
            "cannot read member ssl_certificate_expiry_warning_days[1] of ControllerProperties: the number is "
            "outside the signed 64-bit range");
  RestObject<::Gslb> gslb;
  EXPECT_EQ(Read(R"({"view_id":9223372036854775808})", &gslb).message(),
            "cannot read member view_id of Gslb: the number is outside the signed 64-bit range");
  RestObject<::Pool> pool;
  // 1e39 is a valid double but exceeds the largest float, about 3.4e38, so narrowing it would lose
  // the value.
  EXPECT_EQ(Read(R"({"servers":[{"location":{"latitude":1e39}}]})", &pool).message(),
            "cannot read member servers[0].location.latitude of Pool: the number is outside the 32-bit floating "
            "point range");
}

// A reply may carry values that the schema messages cannot hold but the
// REST form does: enum names of a later release (held as text) and numbers
// beyond a field's own type within the form's signed width. They read, and an
// object written back unchanged carries them exactly as read.
TEST(RestRead, ValuesTheSchemaLacksReadAndWriteBackUnchanged) {
  struct Row {
    const char* name;
    std::function<absl::Status(const std::string&, std::string*)> read_then_write;
    std::string reply;
  };
  // The argument only chooses the object type. Each row's function keeps its own copy, and mutable
  // is needed because Read changes that copy. With the type hidden this way, rows for different
  // objects fit into one vector.
  auto round_trip = [](auto object) {
    return [object](const std::string& reply, std::string* out) mutable -> absl::Status {
      absl::Status s = Read(reply, &object);
      if (!s.ok()) return s;
      absl::StatusOr<std::string> written = TryWrite(object);
      if (!written.ok()) return written.status();
      *out = *written;
      return absl::OkStatus();
    };
  };
  const std::vector<Row> rows = {
      {"enum name of a later release", round_trip(RestObject<::Pool>()),
       R"({"name":"p","lb_algorithm":"LB_ALGORITHM_OF_A_LATER_RELEASE"})"},
      {"negative number in an unsigned 32-bit field", round_trip(RestObject<::Pool>()),
       R"({"name":"p","request_queue_depth":-1})"},
      {"the lowest signed 32-bit number there", round_trip(RestObject<::Pool>()),
       R"({"name":"p","request_queue_depth":-2147483648})"},
      {"unknown enum inside a nested object in a list", round_trip(RestObject<::Pool>()),
       R"({"name":"p","servers":[{"ip":{"addr":"10.0.0.1","type":"V4"}},{"ip":{"addr":"a::1","type":"V8"}}]})"},
      {"GSLB service: enums and a negative TTL, at the top and in its pools", round_trip(RestObject<::GslbService>()),
       R"({"name":"g","domain_names":["a.example"],"groups":[{"name":"g1","algorithm":"GSLB_ALGORITHM_LATER",)"
       R"("members":[{"ip":{"addr":"10.0.0.2","type":"V4"}}]}],"ttl":-30,"pool_algorithm":"GSLB_SERVICE_ALGORITHM_LATER"})"},
      {"a list of enums with a later name in it", round_trip(RestObject<::HealthMonitor>()),
       R"({"name":"hm","type":"HEALTH_MONITOR_HTTP","http_monitor":{"http_response_code":["HTTP_2XX","HTTP_6XX","HTTP_3XX"]}})"},
      {"list elements are signed 64-bit whatever the field's type", round_trip(RestObject<::ControllerProperties>()),
       R"({"ssl_certificate_expiry_warning_days":[4294967296,-1,30]})"},
      {"and in a signed 32-bit list", round_trip(RestObject<::AnalyticsProfile>()),
       R"({"name":"a","exclude_http_error_codes":[404,-9223372036854775808]})"},
      {"negative number in an unsigned 64-bit field", round_trip(RestObject<::Gslb>()),
       R"({"name":"g","leader_cluster_uuid":"","view_id":-7})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string written;
    absl::Status s = row.read_then_write(row.reply, &written);
    ASSERT_TRUE(s.ok()) << s;
    // Comparing parsed values leaves the order of keys free, but list order and each number must
    // match exactly.
    EXPECT_EQ(json::parse(written), json::parse(row.reply)) << written;
  }

  // What the messages hold of them: the fields stay unset, the lists hold
  // the elements they can.
  auto pool = ReadOk<::Pool>(R"({"name":"p","lb_algorithm":"LB_ALGORITHM_LATER","request_queue_depth":-1})");
  EXPECT_FALSE(pool.msg.has_lb_algorithm());
  EXPECT_FALSE(pool.msg.has_request_queue_depth());
  auto hm = ReadOk<::HealthMonitor>(R"({"name":"hm","http_monitor":{"http_response_code":["HTTP_2XX","HTTP_6XX"]}})");
  // The later name has no enum value to stand for it, so the message's list is one shorter than
  // the one in the reply.
  EXPECT_THAT(hm.msg.http_monitor().http_response_code(), ::testing::ElementsAre(::HTTP_2XX));
}

// Once code sets such a field, or changes such a list, its own value is
// written; the other kept members still go back as read.
TEST(RestRead, CodeThatChangesAKeptFieldWritesItsOwnValue) {
  auto pool = ReadOk<::Pool>(R"({"name":"p","lb_algorithm":"LB_ALGORITHM_LATER","request_queue_depth":-1})");
  // Setting the field overrides the kept text for that member alone; the kept -1 of
  // request_queue_depth is still written until it is set as well.
  pool.msg.set_lb_algorithm(::LB_ALGORITHM_ROUND_ROBIN);
  EXPECT_EQ(json::parse(Write(pool)),
            json::parse(R"({"name":"p","lb_algorithm":"LB_ALGORITHM_ROUND_ROBIN","request_queue_depth":-1})"));
  pool.msg.set_request_queue_depth(64);
  EXPECT_EQ(json::parse(Write(pool)),
            json::parse(R"({"name":"p","lb_algorithm":"LB_ALGORITHM_ROUND_ROBIN","request_queue_depth":64})"));

  auto hm = ReadOk<::HealthMonitor>(R"({"name":"hm","http_monitor":{"http_response_code":["HTTP_6XX","HTTP_2XX"]}})");
  // For a list, a change drops the kept form as a whole. The message held only HTTP_2XX, and
  // adding HTTP_4XX gives two elements, so the unknown HTTP_6XX is lost. Code that edits such a
  // list should expect this.
  hm.msg.mutable_http_monitor()->add_http_response_code(::HTTP_4XX);
  EXPECT_EQ(json::parse(Write(hm))["http_monitor"]["http_response_code"], json::parse(R"(["HTTP_2XX","HTTP_4XX"])"));

  // Read anew, an object forgets what it kept before.
  ASSERT_TRUE(Read(R"({"name":"p2"})", &pool).ok());
  EXPECT_EQ(Write(pool), R"({"name":"p2"})");
}

// An error tells which kind of value was expected and which was found, but not the value itself.
// Such messages tend to end up in logs, where masking would no longer help.
TEST(RestRead, ErrorsNeverQuoteASecretValue) {
  RestObject<::Gslb> gslb;
  absl::Status s = Read(R"({"sites":[{"password":["hunter2"]}]})", &gslb);
  EXPECT_EQ(s.message(), "cannot read member sites[0].password of Gslb: expected text, got a list");
  RestObject<::Cloud> cloud;
  // Here the secret sits one level deeper, inside an object given in place of the text, and must
  // not leak through the description of that object.
  s = Read(R"({"nsx_configuration":{"nsx_manager_password":{"v":"hunter2"}}})", &cloud);
  EXPECT_THAT(std::string(s.message()), Not(HasSubstr("hunter2")));
}

// The object is filled with old values first, so anything that survives would show. A null member
// is treated like a missing one: the field ends up unset and no error is returned. Lists are
// replaced and not appended to, so only "new" remains.
TEST(RestRead, NullMissingAndReplacedMembers) {
  RestObject<::VirtualService> vs;
  vs.msg.set_name("stale");
  vs.msg.add_vh_domain_name("stale");
  vs.msg.mutable_analytics_policy();
  vs.url = "stale";
  ASSERT_TRUE(Read(R"({"description":null,"analytics_policy":null,"vh_domain_name":["new"],"services":null})", &vs)
                  .ok());
  EXPECT_FALSE(vs.msg.has_name());  // cleared first
  EXPECT_FALSE(vs.msg.has_description());
  EXPECT_FALSE(vs.msg.has_analytics_policy());
  EXPECT_THAT(vs.msg.vh_domain_name(), ::testing::ElementsAre("new"));
  EXPECT_EQ(vs.msg.services_size(), 0);
  EXPECT_EQ(vs.url, "");

  // An empty object is not the same as null: it makes the nested record present, and the write
  // gives it back as {}.
  auto empty_nested = ReadOk<::VirtualService>(R"({"analytics_policy":{}})");
  EXPECT_TRUE(empty_nested.msg.has_analytics_policy());
}

// Without an object at the top there are no members to read, so the error names just the type and
// the kind of value found. The target is cleared even then, and stale data cannot pass for the
// reply's content.
TEST(RestRead, ATopLevelValueThatIsNoObjectIsRefused) {
  struct Row {
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"[]", "cannot read Pool: the JSON value is a list, not an object"},
      {"null", "cannot read Pool: the JSON value is null, not an object"},
      {R"("pool")", "cannot read Pool: the JSON value is text, not an object"},
      {"3", "cannot read Pool: the JSON value is an integer, not an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    RestObject<::Pool> pool;
    pool.msg.set_name("stale");
    absl::Status s = Read(row.text, &pool);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), row.want);
    EXPECT_FALSE(pool.msg.has_name());
  }
  RestObject<::Pool> pool;
  // As with WriteObject, the name is given apart from the message. An unknown name and a name that
  // belongs to another message are two different errors, reported before any member is read.
  EXPECT_EQ(kuv::sdk::models::ReadObject("Nope", json::object(), &pool.msg, {}).message(),
            "unknown REST object type Nope");
  EXPECT_EQ(kuv::sdk::models::ReadObject("VsVip", json::object(), &pool.msg, {}).message(),
            "REST object type VsVip is held in VsVip, not in Pool");
}

// Alert carries both value exceptions: the request id of its application
// logs and the warm-reboot details of its events.
TEST(RestValueExceptions, RequestIdIsANumber) {
  // The message holds the id as a text, the JSON as a number. Reading turns 12345 into "12345",
  // and writing turns it back into a number, minus sign included.
  auto alert = ReadOk<::Alert>(R"({"timestamp":1,"app_events":[{"request_id":12345},{"request_id":-7}]})");
  ASSERT_EQ(alert.msg.app_events_size(), 2);
  EXPECT_EQ(alert.msg.app_events(0).request_id(), "12345");
  EXPECT_EQ(alert.msg.app_events(1).request_id(), "-7");
  EXPECT_THAT(Write(alert), HasSubstr(R"("app_events":[{)"));
  json back = json::parse(Write(alert));
  EXPECT_EQ(back["app_events"][0]["request_id"], 12345);
  EXPECT_EQ(back["app_events"][1]["request_id"], -7);

  RestObject<::Alert> bad;
  // A quoted number is refused even though the message stores a text: the JSON form decides what
  // is accepted.
  EXPECT_EQ(Read(R"({"app_events":[{"request_id":"12345"}]})", &bad).message(),
            "cannot read member app_events[0].request_id of Alert: expected an integer, got text");
  EXPECT_EQ(Read(R"({"app_events":[{"request_id":2147483648}]})", &bad).message(),
            "cannot read member app_events[0].request_id of Alert: the number is outside the signed 32-bit range");

  RestObject<::Alert> code;
  code.msg.set_timestamp(1);
  // Code can put any text into the field, so the conversion is checked when writing. "a1b2" is no
  // number and makes the write fail.
  code.msg.add_app_events()->set_request_id("a1b2");
  EXPECT_EQ(TryWrite(code).status().message(),
            "cannot write member app_events[0].request_id of Alert: the text is not a signed 32-bit number");
  // The text "0" is not empty, but it stands for the number 0 and is left out like any other zero
  // in an optional number.
  code.msg.mutable_app_events(0)->set_request_id("0");
  EXPECT_THAT(Write(code), Not(HasSubstr("request_id")));
}

// The values cover an empty and a filled object, a list, a text, a number and a boolean. Whatever
// its kind, the value makes the details present in the message and comes back equal after a write.
TEST(RestValueExceptions, WarmRebootDetailsHoldAnyJsonValue) {
  for (const char* value : {R"({})", R"({"a":[1,2.5,"x"],"b":null})", R"([1,"a",{"b":false}])", R"("text")", "7",
                            "true"}) {
    SCOPED_TRACE(value);
    // The value is spliced into the reply as raw JSON; the closing brackets end the details, the
    // event, the list and the alert in that order.
    const std::string reply = std::string(R"({"timestamp":1,"events":[{"event_details":{"cluster_warm_reboot_details":)") +
                              value + "}}]}";
    auto alert = ReadOk<::Alert>(reply);
    ASSERT_EQ(alert.msg.events_size(), 1);
    EXPECT_TRUE(alert.msg.events(0).event_details().has_cluster_warm_reboot_details());
    json back = json::parse(Write(alert));
    EXPECT_EQ(back["events"][0]["event_details"]["cluster_warm_reboot_details"], json::parse(value));
  }
  // Null is the one JSON value that is not kept: it leaves the details unset, and the enclosing
  // event_details is written as an empty object.
  auto none = ReadOk<::Alert>(R"({"timestamp":1,"events":[{"event_details":{"cluster_warm_reboot_details":null}}]})");
  EXPECT_FALSE(none.msg.events(0).event_details().has_cluster_warm_reboot_details());
  EXPECT_THAT(Write(none), HasSubstr(R"("event_details":{})"));

  // Set by code, it holds no JSON value: left out like an unset one.
  RestObject<::Alert> code;
  code.msg.set_timestamp(1);
  // The record is present but has no JSON text stored in it. Unlike an ordinary nested record,
  // which would be written as {}, it is therefore left out.
  code.msg.add_events()->mutable_event_details()->mutable_cluster_warm_reboot_details();
  EXPECT_THAT(Write(code), HasSubstr(R"("event_details":{})"));
}

}  // namespace
