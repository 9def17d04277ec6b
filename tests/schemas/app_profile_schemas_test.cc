// httpcache.proto, application_profile.proto, analytics_profile.proto and
// application.proto: the application and analytics profiles with the HTTP
// cache records. What the field tables alone do not pin down: declaration
// order, declared defaults, enum values, the option values that the worker and
// the API read from the descriptors, the worked encodings and the
// required-field rules.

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

#include "analytics_profile.pb.h"
#include "application.pb.h"
#include "application_profile.pb.h"
#include "httpcache.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Each call below passes one frame holding, in this order, the file name, its imports, its
// top-level messages and its enums. The two flags are the same for the four files, so a schema
// that gains a nested enum or a oneof cannot keep using this wrapper unchanged.
void ExpectLayout(const FileFrame& want) {
  ExpectFileFrame(want, {.no_nested_enums = true, .no_oneofs = true});
}

// The loops in the tests below walk this list, so a file left out of it escapes those checks.
// Results are gathered in maps and sets keyed by bare message, enum or value name, without the
// file, so those names have to stay distinct across the four files.
const char* const kFiles[] = {"httpcache.proto", "application_profile.proto", "analytics_profile.proto",
                              "application.proto"};

// ---- The files as a whole ---------------------------------------------------------------------

TEST(AppProfileSchemaFiles, ImportsAndDeclarationOrder) {
  ExpectLayout({"httpcache.proto",
                {"options.proto", "match.proto"},
                {"HttpCacheObjFilter", "HttpCacheObj", "HttpCacheStats", "HttpCacheStatsObj",
                 "HttpCacheETypeStats", "HttpCacheStat", "HttpCacheStatsDetail", "HttpCacheConfig",
                 "HttpCache"},
                {"HttpCacheObjType"}});
  ExpectLayout({"application_profile.proto",
                {"options.proto", "compression_profile.proto", "httpcache.proto", "common.proto", "ssl.proto",
                 "rate.proto", "dos.proto", "dns.proto"},
                {"SSLClientRequestHeader", "SSLClientCertificateAction", "HTTPApplicationProfile",
                 "DnsServiceApplicationProfile", "SipServiceApplicationProfile", "TCPApplicationProfile",
                 "ApplicationProfile", "DosRateLimitProfile"},
                {"ReqRateLimitType", "ProxyProtocolVersion", "ApplicationProfileType"}});
  ExpectLayout({"analytics_profile.proto",
                {"options.proto", "match.proto"},
                {"ClientLogConfiguration", "StreamingSyslogConfig", "ClientLogStreamingConfig",
                 "SensitiveFieldRule", "SensitiveLogProfile", "AnalyticsProfile"},
                {"LogsProcessingType", "LogsType", "ClientLogStreamingProtocol", "AnalyticsProfileRespCodeBlock",
                 "LogAction"}});
  // The empty last list states that application.proto declares no enum at all, which is why it
  // adds nothing to the enum tests further down.
  ExpectLayout({"application.proto", {"options.proto"}, {"Application"}, {}});
  // A size of zero means that no file option is present. An option explicitly set to its default
  // value would still take up bytes and fail here, which comparing getter values would not reveal.
  for (const char* name : kFiles) EXPECT_EQ(File(name)->options().ByteSizeLong(), 0u) << name;
}

TEST(AppProfileSchemaFiles, FieldDeclarationOrder) {
  // The analytics numbers have gaps: 5 to 9, 28, 29, 76 to 79 and 85 to 89 do not occur. The order
  // also departs from the numbers near the end, where 74 precedes 30 and 30 precedes 71, so that
  // tail is spelled out instead of looped.
  std::vector<int> analytics = {1, 2, 3, 4};
  for (int n = 10; n <= 27; ++n) analytics.push_back(n);
  for (int n = 31; n <= 69; ++n) analytics.push_back(n);
  for (int n : {70, 74, 30, 71, 72, 73, 75, 80, 81, 82, 83, 84, 90, 91}) analytics.push_back(n);
  // The HTTP profile uses every number from 1 to 45, with a single one out of place: 44 is
  // declared between 6 and 7. The wire test for this message relies on that, since serialization
  // goes by number and not by declaration.
  std::vector<int> http;
  for (int n = 1; n <= 6; ++n) http.push_back(n);
  http.push_back(44);
  for (int n = 7; n <= 43; ++n) http.push_back(n);
  http.push_back(45);
  // Messages whose declaration order departs from number order; every other
  // message of the four files declares its fields in ascending number order.
  const std::map<std::string, std::vector<int>> out_of_order = {
      {"HttpCacheStatsDetail", {1, 2, 3, 4, 5, 14, 15, 16, 17, 18, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"HTTPApplicationProfile", http},
      {"DnsServiceApplicationProfile", {1, 2, 3, 4, 5, 6, 11, 12, 100, 13, 14}},
      {"AnalyticsProfile", analytics},
  };
  // The whole map goes along with each file, although each of its entries belongs to just one of
  // them. The trace names the file in any failure reported from inside the helper.
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    ExpectFieldOrder(File(name), out_of_order);
  }
}

// Compares whole maps, so a default that is dropped, changed or newly declared fails the test.
// Defaults equal to the type's own zero value, such as "false" or "0", are listed too, because the
// descriptor distinguishes a declared default from an implied one.
TEST(AppProfileSchemaFiles, DeclaredDefaultsAreExactlyTheListedOnes) {
  // Keys are message and field joined by a dot, and values are the default as text. Numbers appear
  // bare, enums by value name and strings inside their own quotes, as in "\"X-Forwarded-For\""
  // below.
  const std::map<std::string, std::string> cache = {
      {"HttpCacheConfig.enabled", "false"},
      {"HttpCacheConfig.xcache_header", "true"},
      {"HttpCacheConfig.age_header", "true"},
      {"HttpCacheConfig.date_header", "true"},
      {"HttpCacheConfig.min_object_size", "100"},
      {"HttpCacheConfig.max_object_size", "4194304"},
      {"HttpCacheConfig.default_expire", "600"},
      {"HttpCacheConfig.heuristic_expire", "false"},
      {"HttpCacheConfig.max_cache_size", "0"},
      {"HttpCacheConfig.query_cacheable", "false"},
      {"HttpCacheConfig.aggressive", "false"},
      {"HttpCacheConfig.ignore_request_cache_control", "false"},
  };
  EXPECT_EQ(DeclaredDefaults(File("httpcache.proto")), cache);

  // A field without an entry here has no declared default, even if its getter returns something.
  // DnsServiceApplicationProfile.edns_client_subnet_prefix_len is one: it reads 0 when unset, but
  // that 0 is the implied value of its type.
  const std::map<std::string, std::string> app = {
      {"SSLClientCertificateAction.close_connection", "false"},
      {"HTTPApplicationProfile.connection_multiplexing_enabled", "true"},
      {"HTTPApplicationProfile.xff_enabled", "true"},
      {"HTTPApplicationProfile.xff_alternate_name", "\"X-Forwarded-For\""},
      {"HTTPApplicationProfile.ssl_everywhere_enabled", "false"},
      {"HTTPApplicationProfile.hsts_enabled", "false"},
      {"HTTPApplicationProfile.hsts_max_age", "365"},
      {"HTTPApplicationProfile.hsts_subdomains_enabled", "true"},
      {"HTTPApplicationProfile.secure_cookie_enabled", "false"},
      {"HTTPApplicationProfile.httponly_enabled", "false"},
      {"HTTPApplicationProfile.http_to_https", "false"},
      {"HTTPApplicationProfile.server_side_redirect_to_https", "false"},
      {"HTTPApplicationProfile.x_forwarded_proto_enabled", "false"},
      {"HTTPApplicationProfile.spdy_enabled", "false"},
      {"HTTPApplicationProfile.spdy_fwd_proxy_mode", "false"},
      {"HTTPApplicationProfile.post_accept_timeout", "30000"},
      {"HTTPApplicationProfile.client_header_timeout", "10000"},
      {"HTTPApplicationProfile.client_body_timeout", "30000"},
      {"HTTPApplicationProfile.keepalive_timeout", "30000"},
      {"HTTPApplicationProfile.client_max_header_size", "12"},
      {"HTTPApplicationProfile.client_max_request_size", "48"},
      {"HTTPApplicationProfile.client_max_body_size", "0"},
      {"HTTPApplicationProfile.max_rps_unknown_uri", "0"},
      {"HTTPApplicationProfile.max_rps_cip", "0"},
      {"HTTPApplicationProfile.max_rps_uri", "0"},
      {"HTTPApplicationProfile.max_rps_cip_uri", "0"},
      {"HTTPApplicationProfile.ssl_client_certificate_mode", "SSL_CLIENT_CERTIFICATE_NONE"},
      {"HTTPApplicationProfile.websockets_enabled", "true"},
      {"HTTPApplicationProfile.max_rps_unknown_cip", "0"},
      {"HTTPApplicationProfile.max_bad_rps_cip", "0"},
      {"HTTPApplicationProfile.max_bad_rps_uri", "0"},
      {"HTTPApplicationProfile.max_bad_rps_cip_uri", "0"},
      {"HTTPApplicationProfile.keepalive_header", "false"},
      {"HTTPApplicationProfile.use_app_keepalive_timeout", "false"},
      {"HTTPApplicationProfile.allow_dots_in_header_name", "false"},
      {"HTTPApplicationProfile.disable_keepalive_posts_msie6", "true"},
      {"HTTPApplicationProfile.enable_request_body_buffering", "false"},
      {"HTTPApplicationProfile.enable_fire_and_forget", "false"},
      {"HTTPApplicationProfile.max_response_headers_size", "48"},
      {"HTTPApplicationProfile.http2_enabled", "false"},
      {"HTTPApplicationProfile.respond_with_100_continue", "true"},
      {"HTTPApplicationProfile.enable_request_body_metrics", "false"},
      {"DnsServiceApplicationProfile.num_dns_ip", "1"},
      {"DnsServiceApplicationProfile.ttl", "30"},
      {"DnsServiceApplicationProfile.error_response", "DNS_ERROR_RESPONSE_NONE"},
      {"DnsServiceApplicationProfile.edns", "false"},
      {"DnsServiceApplicationProfile.dns_over_tcp_enabled", "true"},
      {"DnsServiceApplicationProfile.aaaa_empty_response", "true"},
      {"DnsServiceApplicationProfile.ecs_stripping_enabled", "true"},
      {"DnsServiceApplicationProfile.negative_caching_ttl", "30"},
      {"SipServiceApplicationProfile.transaction_timeout", "32"},
      {"TCPApplicationProfile.proxy_protocol_enabled", "false"},
      {"TCPApplicationProfile.proxy_protocol_version", "PROXY_PROTOCOL_VERSION_1"},
      {"ApplicationProfile.preserve_client_ip", "false"},
      {"ApplicationProfile.preserve_client_port", "false"},
  };
  EXPECT_EQ(DeclaredDefaults(File("application_profile.proto")), app);

  // Floating-point defaults are compared in their shortest text form, so a score of five is "5"
  // and not "5.0", while three and a half is "3.5".
  const std::map<std::string, std::string> analytics = {
      {"ClientLogConfiguration.enable_significant_log_collection", "true"},
      {"ClientLogConfiguration.significant_log_processing", "LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND"},
      {"ClientLogConfiguration.filtered_log_processing", "LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND"},
      {"ClientLogConfiguration.non_significant_log_processing", "LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND"},
      {"StreamingSyslogConfig.facility", "16"},
      {"StreamingSyslogConfig.significant_log_severity", "4"},
      {"StreamingSyslogConfig.filtered_log_severity", "5"},
      {"StreamingSyslogConfig.non_significant_log_severity", "6"},
      {"StreamingSyslogConfig.hostname", "\"KuvQuastor\""},
      {"ClientLogStreamingConfig.external_server_port", "514"},
      {"ClientLogStreamingConfig.protocol", "LOG_STREAMING_PROTOCOL_UDP"},
      {"ClientLogStreamingConfig.log_types_to_send", "LOGS_ALL"},
      {"ClientLogStreamingConfig.max_logs_per_second", "100"},
      {"SensitiveFieldRule.enabled", "false"},
      {"SensitiveFieldRule.action", "LOG_FIELD_REMOVE"},
      {"AnalyticsProfile.apdex_response_threshold", "500"},
      {"AnalyticsProfile.apdex_response_tolerated_factor", "4"},
      {"AnalyticsProfile.apdex_server_response_threshold", "400"},
      {"AnalyticsProfile.apdex_server_response_tolerated_factor", "4"},
      {"AnalyticsProfile.apdex_rtt_threshold", "250"},
      {"AnalyticsProfile.apdex_rtt_tolerated_factor", "4"},
      {"AnalyticsProfile.apdex_server_rtt_threshold", "125"},
      {"AnalyticsProfile.apdex_server_rtt_tolerated_factor", "4"},
      {"AnalyticsProfile.apdex_rum_threshold", "5000"},
      {"AnalyticsProfile.apdex_rum_tolerated_factor", "4"},
      {"AnalyticsProfile.conn_lossy_total_rexmt_threshold", "50"},
      {"AnalyticsProfile.conn_lossy_timeo_rexmt_threshold", "20"},
      {"AnalyticsProfile.conn_lossy_ooo_threshold", "50"},
      {"AnalyticsProfile.conn_lossy_zero_win_size_event_threshold", "2"},
      {"AnalyticsProfile.conn_server_lossy_total_rexmt_threshold", "50"},
      {"AnalyticsProfile.conn_server_lossy_timeo_rexmt_threshold", "20"},
      {"AnalyticsProfile.conn_server_lossy_ooo_threshold", "50"},
      {"AnalyticsProfile.conn_server_lossy_zero_win_size_event_threshold", "2"},
      {"AnalyticsProfile.exclude_client_close_before_request_as_error", "false"},
      {"AnalyticsProfile.exclude_tcp_reset_as_error", "false"},
      {"AnalyticsProfile.exclude_server_tcp_reset_as_error", "false"},
      {"AnalyticsProfile.exclude_persistence_change_as_error", "false"},
      {"AnalyticsProfile.exclude_syn_retransmit_as_error", "false"},
      {"AnalyticsProfile.exclude_invalid_dns_query_as_error", "false"},
      {"AnalyticsProfile.exclude_invalid_dns_domain_as_error", "false"},
      {"AnalyticsProfile.exclude_no_dns_record_as_error", "false"},
      {"AnalyticsProfile.exclude_unsupported_dns_query_as_error", "false"},
      {"AnalyticsProfile.hs_performance_boost", "0"},
      {"AnalyticsProfile.hs_max_anomaly_penalty", "10"},
      {"AnalyticsProfile.hs_max_resources_penalty", "25"},
      {"AnalyticsProfile.hs_max_security_penalty", "100"},
      {"AnalyticsProfile.hs_security_nonpfs_penalty", "1"},
      {"AnalyticsProfile.hs_security_weak_signature_algo_penalty", "1"},
      {"AnalyticsProfile.hs_security_ssl30_score", "3.5"},
      {"AnalyticsProfile.hs_security_tls10_score", "5"},
      {"AnalyticsProfile.hs_security_tls11_score", "5"},
      {"AnalyticsProfile.hs_security_tls12_score", "5"},
      {"AnalyticsProfile.hs_event_throttle_window", "1209600"},
      {"AnalyticsProfile.hs_min_dos_rate", "1000"},
      {"AnalyticsProfile.hs_security_certscore_expired", "0"},
      {"AnalyticsProfile.hs_security_certscore_le07d", "2"},
      {"AnalyticsProfile.hs_security_certscore_le30d", "4"},
      {"AnalyticsProfile.hs_security_certscore_gt30d", "5"},
      {"AnalyticsProfile.hs_security_cipherscore_eq000b", "0"},
      {"AnalyticsProfile.hs_security_cipherscore_lt128b", "3.5"},
      {"AnalyticsProfile.hs_security_cipherscore_ge128b", "5"},
      {"AnalyticsProfile.hs_security_selfsignedcert_penalty", "1"},
      {"AnalyticsProfile.hs_security_encalgo_score_rc4", "2.5"},
      {"AnalyticsProfile.hs_security_encalgo_score_none", "0"},
      {"AnalyticsProfile.hs_security_chain_invalidity_penalty", "1"},
      {"AnalyticsProfile.hs_security_hsts_penalty", "1"},
      {"AnalyticsProfile.disable_server_analytics", "false"},
      {"AnalyticsProfile.disable_se_analytics", "false"},
      {"AnalyticsProfile.hs_pscore_traffic_threshold_l4_client", "10"},
      {"AnalyticsProfile.hs_pscore_traffic_threshold_l4_server", "10"},
      {"AnalyticsProfile.exclude_gs_down_as_error", "false"},
      {"AnalyticsProfile.exclude_no_valid_gs_member_as_error", "false"},
      {"AnalyticsProfile.exclude_server_dns_error_as_error", "false"},
      {"AnalyticsProfile.exclude_dns_policy_drop_as_significant", "false"},
      {"AnalyticsProfile.disable_ondemand_metrics", "false"},
      {"AnalyticsProfile.ondemand_metrics_idle_timeout", "1800"},
      {"AnalyticsProfile.sip_log_depth", "20"},
      {"AnalyticsProfile.healthscore_max_server_limit", "20"},
      {"AnalyticsProfile.enable_advanced_analytics", "true"},
  };
  EXPECT_EQ(DeclaredDefaults(File("analytics_profile.proto")), analytics);
  // application.proto has no declared defaults, so its unset fields read as the implied value of
  // their type.
  EXPECT_TRUE(DeclaredDefaults(File("application.proto")).empty());
}

TEST(AppProfileSchemaFiles, MessageOptions) {
  // Every message option with its value; messages not listed set none.
  const std::map<std::string, std::string> expected = {
      {"ApplicationProfile",
       "m_must=ApplicationProfileCheck, m_default=ApplicationProfileDefault, db_notification=true, "
       "m_aci_schema_tag=ACI_MDEVCFG"},
      {"SensitiveFieldRule", "key=name, unique=index"},
      {"AnalyticsProfile", "m_must=AnalyticsProfileCheck, db_notification=true, m_aci_schema_tag=ACI_MDEVCFG"},
      // db_notification is set, to false: present, not merely unset.
      {"Application", "db_notification=false, m_skip_cache=true"},
  };
  // Messages without options are left out of this map, which lets the expected map name just those
  // that have some. A message that gains its first option adds a key and fails the comparison, and
  // one that loses its last option drops a key and fails too.
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      const std::string options = AllOptions(d->options());
      if (!options.empty()) actual[d->name()] = options;
    }
  }
  EXPECT_EQ(actual, expected);
}

TEST(AppProfileSchemaFiles, HelpTextsWhereTheSchemaHasThem) {
  // Fields without f_description; every other field and every enum value carries one.
  const std::set<std::string> expected = {
      "HttpCacheObj.ce_top",      "Application.uuid",        "Application.name",
      "Application.virtualservice_uuids", "Application.description", "Application.tenant_uuid",
  };
  // Gathers the fields that lack a help text and compares the whole set at the end. Adding a text
  // to one of the listed fields therefore fails the test just as removing one elsewhere does, and
  // the list has to change with the schema.
  std::set<std::string> without;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        // The lookup has three outcomes. No option puts the field into the set, an option with
        // text passes, and an option that is present but empty fails at once, so an empty text
        // cannot pass for a missing one.
        const auto text = OptionText(d->field(j)->options(), "f_description");
        if (!text) without.insert(d->name() + "." + d->field(j)->name());
        else EXPECT_FALSE(text->empty()) << d->field(j)->full_name();
      }
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      for (int j = 0; j < e->value_count(); ++j) {
        // For enum values the check is on presence alone and there is no list of exceptions, so a
        // new value without the option fails directly, under its own name.
        EXPECT_TRUE(OptionText(e->value(j)->options(), "e_description")) << e->value(j)->name();
      }
    }
  }
  EXPECT_EQ(without, expected);
}

// ---- Enums ---------------------------------------------------------------------------------------

TEST(AppProfileEnums, ValuesInDeclarationOrder) {
  // The order matters as well as the numbers. In proto2 an enum field without a declared default
  // reads as the first declared value, which is why an unset ApplicationProfile.type reads
  // APPLICATION_PROFILE_TYPE_L4 in a later test. Moving another value to the front would change
  // that reading without changing any number.
  const std::map<std::string, std::string> expected = {
      {"HttpCacheObjType", "CO_ALL=0 CO_IN=1 CO_OUT=2"},
      {"ReqRateLimitType",
       "RL_CLIENT_IP=0 RL_URI=1 RL_CLIENT_IP_URI=2 RL_CLIENT_IP_BAD=3 RL_URI_BAD=4 RL_CLIENT_IP_URI_BAD=5 "
       "RL_UNKNOWN_CLIENT_IP=6 RL_UNKNOWN_URI=7 RL_CLIENT_IP_SCAN=8 RL_URI_SCAN=9 RL_CONN=10 RL_REQ=11 "
       "RL_HEADER=12 RL_CUSTOM=13"},
      {"ProxyProtocolVersion", "PROXY_PROTOCOL_VERSION_1=1 PROXY_PROTOCOL_VERSION_2=2"},
      {"ApplicationProfileType",
       "APPLICATION_PROFILE_TYPE_L4=1 APPLICATION_PROFILE_TYPE_HTTP=2 APPLICATION_PROFILE_TYPE_SYSLOG=3 "
       "APPLICATION_PROFILE_TYPE_DNS=4 APPLICATION_PROFILE_TYPE_SSL=5 APPLICATION_PROFILE_TYPE_SIP=6"},
      {"LogsProcessingType",
       "LOGS_PROCESSING_NONE=1 LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND=2 "
       "LOGS_PROCESSING_AUTO_SYNC_AND_INDEX=3 LOGS_PROCESSING_AUTO_SYNC_BUT_INDEX_ON_DEMAND=4"},
      {"LogsType", "LOGS_SIGNIFICANT_ONLY=1 LOGS_UDF_ONLY=2 LOGS_UDF_SIGNIFICANT=3 LOGS_ALL=4"},
      {"ClientLogStreamingProtocol",
       "LOG_STREAMING_PROTOCOL_UDP=0 LOG_STREAMING_PROTOCOL_SYSLOG_OVER_UDP=1 LOG_STREAMING_PROTOCOL_TCP=2 "
       "LOG_STREAMING_PROTOCOL_SYSLOG_OVER_TCP=3 LOG_STREAMING_PROTOCOL_RAW_OVER_UDP=4"},
      {"AnalyticsProfileRespCodeBlock", "AP_HTTP_RSP_4XX=4 AP_HTTP_RSP_5XX=5"},
      {"LogAction", "LOG_FIELD_REMOVE=0 LOG_FIELD_MASKOFF=1"},
  };
  // Enums are found through the descriptors and not by name, so an enum added to one of the files
  // shows up here as an extra key until it is listed above.
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      actual[file->enum_type(i)->name()] = EnumListing(file->enum_type(i));
    }
  }
  EXPECT_EQ(actual, expected);

  // Probes the numbers just outside each range. Zero is among them because these enums do not
  // start at 0, so a zero read from the wire is no value of theirs. For the response code blocks,
  // 3 and 6 are the direct neighbours of the valid 4 and 5.
  for (int n : {0, 7}) EXPECT_FALSE(ApplicationProfileType_IsValid(n)) << n;
  for (int n : {0, 3, 6}) EXPECT_FALSE(AnalyticsProfileRespCodeBlock_IsValid(n)) << n;
  for (int n : {0, 5}) EXPECT_FALSE(LogsProcessingType_IsValid(n)) << n;
  EXPECT_FALSE(ProxyProtocolVersion_IsValid(0));
}

TEST(AppProfileEnums, DisplayTexts) {
  // No other value of the four files has a display text.
  const std::map<std::string, std::string> texts = {
      {"PROXY_PROTOCOL_VERSION_1", "ProxyProtocolV1"},
      {"PROXY_PROTOCOL_VERSION_2", "ProxyProtocolV2"},
      {"LOGS_SIGNIFICANT_ONLY", "Only significant logs"},
      {"LOGS_UDF_ONLY", "Only filter-matching logs"},
      {"LOGS_UDF_SIGNIFICANT", "Significant/filter-matching logs"},
      {"LOGS_ALL", "All logs"},
      {"LOG_STREAMING_PROTOCOL_UDP", "UDP"},
      {"LOG_STREAMING_PROTOCOL_SYSLOG_OVER_UDP", "Syslog-over-UDP"},
      {"LOG_STREAMING_PROTOCOL_TCP", "TCP"},
      {"LOG_STREAMING_PROTOCOL_SYSLOG_OVER_TCP", "Syslog-over-TCP"},
      {"LOG_STREAMING_PROTOCOL_RAW_OVER_UDP", "RAW"},
      {"AP_HTTP_RSP_4XX", "4XX"},
      {"AP_HTTP_RSP_5XX", "5XX"},
  };
  // Holds only the values that carry the option, keyed by value name alone. That works because
  // protobuf scopes enum values beside their enum and not inside it, so two top-level enums of one
  // package cannot share a value name.
  std::map<std::string, std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      for (int j = 0; j < e->value_count(); ++j) {
        if (auto t = OptionText(e->value(j)->options(), "text")) actual[e->value(j)->name()] = *t;
      }
    }
  }
  EXPECT_EQ(actual, texts);
}

// ---- Field options that the worker and the API read -------------------------------------------

TEST(AppProfileFieldOptions, ReferencesAndNoSensitiveFields) {
  // Each entry reads as message.field, the kind of reference and the target type. The kind is part
  // of the string, so turning a refers_to into a belongs_to fails even when the target stays the
  // same.
  const std::set<std::string> references = {
      "HttpCacheConfig.mime_types_group_uuids refers_to StringGroup",
      "HttpCacheConfig.mime_types_black_group_uuids refers_to StringGroup",
      "HTTPApplicationProfile.pki_profile_uuid refers_to PKIProfile",
      "ApplicationProfile.tenant_uuid belongs_to Tenant",
      "AnalyticsProfile.tenant_uuid belongs_to Tenant",
      "Application.virtualservice_uuids refers_to VirtualService",
      "Application.tenant_uuid belongs_to Tenant",
  };
  std::set<std::string> found;
  for (const char* name : kFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      for (int j = 0; j < d->field_count(); ++j) {
        const FieldDescriptor* f = d->field(j);
        // All four kinds of reference are looked up, though the expected set contains just
        // refers_to and belongs_to. A field that gains one of the other two therefore appears as
        // an unexpected entry instead of going unnoticed.
        for (const char* opt : {"refers_to", "weak_refers_to", "belongs_to", "hyperlink_to"}) {
          if (auto target = OptionText(f->options(), opt)) {
            found.insert(d->name() + "." + f->name() + " " + opt + " " + *target);
          }
        }
        // Requires the option to be absent. A field that sets f_sensitive to false would also
        // fail, because a present option yields a text and not nullopt.
        EXPECT_EQ(OptionText(f->options(), "f_sensitive"), std::nullopt) << f->full_name();
      }
    }
  }
  EXPECT_EQ(found, references);
}

TEST(AppProfileFieldOptions, SingledOutValues) {
  // One row is one option of one field, with the value in the text form that the descriptor lookup
  // yields, whatever the option's own type: true, 255 and 0-23 are all strings here.
  struct Case {
    const char* message;
    const char* field;
    const char* option;
    const char* value;
  };
  // Texts are compared character by character, so the blank after the comma in "17.2.13, 18.1.4"
  // and its absence in "17.1.6,17.2.2" both count. Ranges and special values belong together:
  // max_rps_cip has the range 10-1000 and the default 0, which lies outside it and is covered by
  // the special value for 0.
  const Case cases[] = {
      {"HttpCacheConfig", "uri_non_cacheable", "introduced_in", "18.1.2"},
      {"HTTPApplicationProfile", "hsts_max_age", "range", "0-10000"},
      {"HTTPApplicationProfile", "hsts_subdomains_enabled", "introduced_in", "17.2.13, 18.1.4"},
      {"HTTPApplicationProfile", "post_accept_timeout", "units", "MILLISECONDS"},
      {"HTTPApplicationProfile", "post_accept_timeout", "range", "10-100000000"},
      {"HTTPApplicationProfile", "client_body_timeout", "range", "0-100000000"},
      {"HTTPApplicationProfile", "client_max_header_size", "units", "KB"},
      {"HTTPApplicationProfile", "client_max_header_size", "range", "1-64"},
      {"HTTPApplicationProfile", "max_rps_cip", "range", "10-1000"},
      {"HTTPApplicationProfile", "max_rps_cip", "special_values", "{ 0: 'unlimited' }"},
      {"HTTPApplicationProfile", "max_bad_rps_cip_uri", "special_values", "{ 0: 'unlimited' }"},
      {"DnsServiceApplicationProfile", "num_dns_ip", "special_values", "{ 0: 'Return all IP addresses' }"},
      {"DnsServiceApplicationProfile", "num_dns_ip", "range", "1-20"},
      {"DnsServiceApplicationProfile", "domain_names", "max_elements", "100"},
      {"DnsServiceApplicationProfile", "authoritative_domain_names", "introduced_in", "17.1.6,17.2.2"},
      {"DnsServiceApplicationProfile", "edns_client_subnet_prefix_len", "range", "1-32"},
      {"SipServiceApplicationProfile", "transaction_timeout", "range", "2-512"},
      {"SipServiceApplicationProfile", "transaction_timeout", "introduced_in", "17.2.8, 18.1.3"},
      {"ApplicationProfile", "type", "f_immutable", "true"},
      {"ApplicationProfile", "uuid", "f_aci_skip", "true"},
      {"ApplicationProfile", "cloud_config_cksum", "introduced_in", "17.2.15, 18.1.5, 18.2.1"},
      {"StreamingSyslogConfig", "hostname", "pattern", "^[!-~]+$"},
      {"StreamingSyslogConfig", "hostname", "string_length", "255"},
      {"StreamingSyslogConfig", "facility", "range", "0-23"},
      {"ClientLogStreamingConfig", "external_server", "f_mandatory", "true"},
      {"SensitiveLogProfile", "header_field_rules", "ordered_by", "index"},
      {"SensitiveLogProfile", "waf_field_rules", "introduced_in", "18.1.3"},
      {"AnalyticsProfile", "apdex_rtt_threshold", "range", "1-2000"},
      {"AnalyticsProfile", "apdex_rtt_threshold", "units", "MILLISECONDS"},
      {"AnalyticsProfile", "conn_lossy_zero_win_size_event_threshold", "range", "0-100"},
      {"AnalyticsProfile", "conn_lossy_zero_win_size_event_threshold", "units", "PERCENT"},
      {"AnalyticsProfile", "hs_security_ssl30_score", "range", "0-5"},
      {"AnalyticsProfile", "ondemand_metrics_idle_timeout", "units", "SECONDS"},
      {"AnalyticsProfile", "healthscore_max_server_limit", "range", "0-5000"},
      {"AnalyticsProfile", "healthscore_max_server_limit", "special_values",
       "{ 0: 'server health score is disabled' }"},
      {"AnalyticsProfile", "exclude_dns_policy_drop_as_significant", "introduced_in", "17.2.2"},
  };
  // The expectation does not stop the loop, so one run reports every row that differs, each with
  // its message, field and option.
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOption(c.message, c.field, c.option), c.value)
        << c.message << "." << c.field << " " << c.option;
  }
}

// The client log defaults exist twice: as declared defaults of ClientLogConfiguration and as JSON
// text in an option of the AnalyticsProfile field that holds it. This test ties the two together,
// so changing one of them requires changing the other.
TEST(AppProfileFieldOptions, ClientLogJsonDefaultMatchesTheSchemaDefaults) {
  const auto text = FieldOption("AnalyticsProfile", "client_log_config", "f_json_default");
  ASSERT_TRUE(text);
  // With exceptions turned off, malformed text yields a discarded value instead of a throw. That
  // value is not an object, so the assertion on the next line ends the test before anything is
  // read from it.
  const auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(parsed.is_object());
  const Descriptor* config = ClientLogConfiguration::descriptor();
  // Equal counts together with the lookup by name in the loop make the match complete. JSON
  // members have distinct names, so if each one finds a field and the counts agree, no field of
  // the message is missing from the text.
  EXPECT_EQ(parsed.size(), static_cast<size_t>(config->field_count()));
  for (const auto& [member, value] : parsed.items()) {
    SCOPED_TRACE(member);
    const FieldDescriptor* f = config->FindFieldByName(member);
    // Both assertions have to stop the test here. The pointer is used right after, and without a
    // declared default the comparison below would fall back on the implied value of the type and
    // hide the difference.
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->has_default_value());
    // The descriptor's default getters may be called only for the matching field type; protobuf
    // treats a mismatch as a fatal error. The other branch takes every remaining field for an
    // enum, so a number or string field added to the message needs a branch of its own.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      EXPECT_EQ(value, nlohmann::json(f->default_value_bool()));
    } else {
      EXPECT_EQ(value, nlohmann::json(f->default_value_enum()->name()));
    }
  }
  // The fallbacks, an empty string and false, differ from the expected values on purpose of the
  // check: a member missing from the JSON yields the fallback and fails, instead of passing by
  // accident.
  EXPECT_EQ(parsed.value("significant_log_processing", ""), "LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND");
  EXPECT_EQ(parsed.value("enable_significant_log_collection", false), true);
}

// ---- httpcache.proto ---------------------------------------------------------------------------

TEST(HttpCacheSchema, ConfigDefaultsAndUnknownNumbers) {
  HttpCacheConfig c;
  EXPECT_FALSE(c.enabled());
  EXPECT_TRUE(c.xcache_header());
  EXPECT_EQ(c.max_object_size(), 4194304u);
  EXPECT_EQ(c.max_cache_size(), 0u);
  // Reading through an unset submessage returns its shared default instance and creates nothing.
  // That is why the message still encodes to an empty string on the next line.
  EXPECT_EQ(c.uri_non_cacheable().match_criteria(), CONTAINS);
  EXPECT_EQ(c.SerializeAsString(), "");
  c.set_xcache_header(true);  // set to its default: present and written
  // The tag byte 0x10 is field number 2 shifted left by three bits with wire type 0, a varint, and
  // 0x01 is true. In proto2 presence decides what gets written, not whether the value differs from
  // the default.
  EXPECT_EQ(c.SerializeAsString(), Bytes({0x10, 0x01}));
  c.Clear();
  EXPECT_FALSE(c.has_xcache_header());

  // Field 17 is not used: kept as unknown and written back.
  HttpCacheConfig seventeen;
  // The tag takes two bytes because 17 shifted left by three is 136, more than the seven bits a
  // varint byte holds. 136 splits into 0x88 and 0x01, and the last byte is the value 1.
  ASSERT_TRUE(seventeen.ParseFromString(Bytes({0x88, 0x01, 0x01})));
  EXPECT_EQ(Unknown(seventeen).field_count(), 1);
  EXPECT_EQ(seventeen.SerializeAsString(), Bytes({0x88, 0x01, 0x01}));
  // So is number 6 of the summary counters.
  HttpCacheStats six;
  // 0x30 is 6 shifted left by three, again a varint. The partial parse accepts a message whose
  // required fields are unset, where the plain one would return false.
  ASSERT_TRUE(six.ParsePartialFromString(Bytes({0x30, 0x01})));
  EXPECT_EQ(Unknown(six).field(0).number(), 6);
}

TEST(HttpCacheSchema, RequiredFieldsReachThroughTheHolders) {
  // Counts from the descriptor, so the check covers the label of the fields without naming them. A
  // field that turns from required to optional, or the reverse, changes the 28.
  int required = 0;
  for (int i = 0; i < HttpCacheObj::descriptor()->field_count(); ++i) {
    if (HttpCacheObj::descriptor()->field(i)->is_required()) ++required;
  }
  EXPECT_EQ(required, 28);

  HttpCache dump;
  dump.set_se_uuid("se");
  dump.set_proc_id("p");
  EXPECT_TRUE(dump.IsInitialized());
  // Initialization is checked recursively, but only through submessages that are present. Calling
  // the mutable accessors creates both config and the match inside it, so a dump that was complete
  // a line earlier now lacks a required field two levels down.
  dump.mutable_config()->mutable_uri_non_cacheable();  // present without match_criteria
  EXPECT_FALSE(dump.IsInitialized());
  EXPECT_THAT(dump.InitializationErrorString(), HasSubstr("config.uri_non_cacheable.match_criteria"));
  dump.mutable_config()->mutable_uri_non_cacheable()->set_match_criteria(BEGINS_WITH);
  // The match has been completed just before, so what is still missing comes from the new object.
  // The error path gives the index of the repeated element, here 0 for the first one added.
  dump.add_objects()->set_proc_id("p");
  EXPECT_THAT(dump.InitializationErrorString(), HasSubstr("objects[0].handle"));

  HttpCacheStatsDetail detail;
  // A getter does not create the submessage, so incoming stays absent after being read. The detail
  // is uninitialized for lack of its own required fields, not because of this read.
  EXPECT_EQ(detail.incoming().hits(), 0u);
  EXPECT_FALSE(detail.has_incoming());
  EXPECT_FALSE(detail.IsInitialized());
  EXPECT_TRUE(HttpCacheObjFilter().IsInitialized());
  EXPECT_EQ(HttpCacheObjFilter().type(), CO_ALL);
}

TEST(HttpCacheSchema, DetailIsWrittenInNumberOrder) {
  HttpCacheStatsDetail detail;
  detail.set_shm_fail(1);
  HttpCacheStat* fetch = detail.add_fetch();
  fetch->set_name("f");
  fetch->set_count(3);
  detail.set_lookups(2);
  // The bytes split into field 5 with 2 (lookups), field 10 with five bytes holding the name f and
  // the count 3, and field 14 with 1 (shm_fail). In the schema 14 is declared directly after 5,
  // ahead of 10, so declaration order would swap the last two. The partial form is used because it
  // does not demand the required fields.
  EXPECT_EQ(detail.SerializePartialAsString(),
            Bytes({0x28, 0x02, 0x52, 0x05, 0x0A, 0x01, 'f', 0x10, 0x03, 0x70, 0x01}));
}

// ---- application_profile.proto -----------------------------------------------------------------

TEST(ApplicationProfileSchema, HttpProfileWireOrderAndRequiredParts) {
  // hsts_subdomains_enabled (44) is declared after 6 but written between 43 and 45.
  HTTPApplicationProfile http;
  // The setters run in an order that is neither that of declaration nor that of the numbers, and
  // the output does not depend on it. The tags D8 02, E0 02 and E8 02 are the varints 344, 352 and
  // 360, that is 43, 44 and 45 times eight. The false of field 44 is written as well, since it is
  // set.
  http.set_enable_request_body_metrics(true);
  http.set_hsts_subdomains_enabled(false);
  http.set_respond_with_100_continue(true);
  EXPECT_EQ(http.SerializeAsString(), Bytes({0xD8, 0x02, 0x01, 0xE0, 0x02, 0x00, 0xE8, 0x02, 0x01}));

  HTTPApplicationProfile fresh;
  EXPECT_EQ(fresh.xff_alternate_name(), "X-Forwarded-For");
  EXPECT_EQ(fresh.hsts_max_age(), 365u);
  EXPECT_EQ(fresh.ssl_client_certificate_mode(), SSL_CLIENT_CERTIFICATE_NONE);
  // This field has no entry among the declared defaults, so the value read here is the first one
  // its enum declares. Reordering that imported enum would change the result.
  EXPECT_EQ(SSLClientRequestHeader().request_header_value(), HTTP_POLICY_VAR_CLIENT_IP);
  EXPECT_EQ(fresh.SerializeAsString(), "");

  // A compression profile present without its required fields.
  ApplicationProfile profile;
  profile.set_uuid("u");
  profile.set_name("n");
  profile.set_type(APPLICATION_PROFILE_TYPE_HTTP);
  profile.set_tenant_uuid("t");
  EXPECT_TRUE(profile.IsInitialized());
  // An empty compression profile is enough to make the whole object incomplete, although
  // http_profile and compression_profile are both optional to the object: it was complete a line
  // before without them.
  profile.mutable_http_profile()->mutable_compression_profile();
  EXPECT_FALSE(profile.IsInitialized());
  EXPECT_THAT(profile.InitializationErrorString(), HasSubstr("http_profile.compression_profile.compression"));
  // Removes the earlier cause before the next case is set up. The http_profile itself stays
  // present but empty, and it requires nothing, so the following error stems from the DoS part.
  profile.mutable_http_profile()->clear_compression_profile();
  profile.mutable_dos_rl_profile()->mutable_dos_profile();  // thresh_period unset
  EXPECT_THAT(profile.InitializationErrorString(), HasSubstr("dos_rl_profile.dos_profile.thresh_period"));
}

TEST(ApplicationProfileSchema, ObjectRequiredFieldsAndUnknownType) {
  ApplicationProfile profile;
  // An unset type reads as L4, which looks like a real choice. Code that needs to know whether a
  // type was given has to ask has_type, as the next case does.
  EXPECT_EQ(profile.type(), APPLICATION_PROFILE_TYPE_L4);
  // The full string is compared, so it also proves that no fifth field of a new profile is
  // required. Missing fields are joined by a comma and a blank.
  EXPECT_EQ(profile.InitializationErrorString(), "uuid, name, type, tenant_uuid");

  // type 0 is not a value: the field stays absent and the profile uninitialized.
  ApplicationProfile zero;
  // The bytes carry uuid u, name n, field 3 with the value 0, and field 100 with t. Its tag A2 06
  // is the varint 802, which is 100 times eight plus 2 for a length-delimited field. Since the
  // three other required fields are there, the rejected type is the sole reason that the object
  // stays incomplete.
  ASSERT_TRUE(zero.ParsePartialFromString(Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x00, 0xA2, 0x06,
                                                 0x01, 't'})));
  EXPECT_FALSE(zero.has_type());
  EXPECT_FALSE(zero.IsInitialized());
  EXPECT_EQ(Unknown(zero).field(0).number(), 3);

  // description (99) and tenant_uuid (100) come last.
  ApplicationProfile p;
  p.set_tenant_uuid("t");
  p.set_description("d");
  p.set_type(APPLICATION_PROFILE_TYPE_SIP);
  p.set_uuid("u");
  p.set_name("n");
  // Creating the submessage without setting anything in it makes it present. It costs two bytes in
  // the output, 0x52 for field 10 and a length of 0, and its own defaults still apply when read,
  // as the timeout of 32 shows.
  p.mutable_sip_service_profile();
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x06, 0x52, 0x00, 0x9A, 0x06,
                                          0x01, 'd', 0xA2, 0x06, 0x01, 't'}));
  EXPECT_EQ(p.sip_service_profile().transaction_timeout(), 32u);

  TCPApplicationProfile tcp;
  EXPECT_EQ(tcp.proxy_protocol_version(), PROXY_PROTOCOL_VERSION_1);
  // The parse succeeds although 0 is no valid version: proto2 moves an undeclared enum number into
  // the unknown fields and does not report an error. The getter then returns the default, while
  // the original two bytes survive in the output.
  ASSERT_TRUE(tcp.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_FALSE(tcp.has_proxy_protocol_version());
  EXPECT_EQ(tcp.SerializeAsString(), Bytes({0x10, 0x00}));
}

TEST(ApplicationProfileSchema, DnsServiceProfileWritesField100Last) {
  DnsServiceApplicationProfile dns;
  EXPECT_EQ(dns.num_dns_ip(), 1u);
  EXPECT_EQ(dns.error_response(), DNS_ERROR_RESPONSE_NONE);
  // Zero here means that nothing was set, because the option table gives 1-32 as the valid range.
  // Presence is the reliable way to tell, so both are checked.
  EXPECT_EQ(dns.edns_client_subnet_prefix_len(), 0u);
  EXPECT_FALSE(dns.has_edns_client_subnet_prefix_len());
  dns.set_ecs_stripping_enabled(false);
  dns.set_negative_caching_ttl(5);
  dns.add_authoritative_domain_names("a");
  // Tag 6A is field 13 with a string of one byte, 70 is field 14 with 5, and A0 06 is the varint
  // 800, field 100 with false. Field 100 is declared between 12 and 13, yet its number puts it
  // last.
  EXPECT_EQ(dns.SerializeAsString(), Bytes({0x6A, 0x01, 'a', 0x70, 0x05, 0xA0, 0x06, 0x00}));
}

// ---- analytics_profile.proto -------------------------------------------------------------------

TEST(AnalyticsProfileSchema, LogSettingsDefaults) {
  StreamingSyslogConfig syslog;
  syslog.set_hostname("h");
  // Clear restores the declared default of a string field and does not leave it empty, so the
  // hostname reads KuvQuastor again and not h or an empty text.
  syslog.Clear();
  EXPECT_EQ(syslog.hostname(), "KuvQuastor");
  EXPECT_EQ(syslog.facility(), 16u);
  ASSERT_TRUE(syslog.ParseFromString(Bytes({0x28, 0x01, 0x30, 0x02})));  // numbers 5 and 6 are not used
  EXPECT_EQ(Unknown(syslog).field_count(), 2);

  ClientLogStreamingConfig stream;
  EXPECT_EQ(stream.syslog_config().non_significant_log_severity(), 6u);
  EXPECT_FALSE(stream.has_syslog_config());
  EXPECT_EQ(stream.SerializeAsString(), "");
  // 100 is also the default of this field, so the getter reads the same before and after. Only the
  // encoding changes: field 5 now appears with 0x64, which is 100.
  stream.set_max_logs_per_second(100);
  EXPECT_EQ(stream.SerializeAsString(), Bytes({0x28, 0x64}));

  ClientLogStreamingConfig odd;
  // Tag 0x18 is field 3, and 5 is one above the highest declared protocol. The getter answers UDP,
  // exactly as if the sender had chosen it, so only the presence check on the next line reveals
  // that no known protocol arrived.
  ASSERT_TRUE(odd.ParseFromString(Bytes({0x18, 0x05})));  // protocol 5
  EXPECT_FALSE(odd.has_protocol());
  EXPECT_EQ(odd.protocol(), LOG_STREAMING_PROTOCOL_UDP);
  EXPECT_EQ(ClientLogConfiguration().SerializeAsString(), "");
}

TEST(AnalyticsProfileSchema, RequiredFieldsReachThroughTheRules) {
  AnalyticsProfile profile;
  profile.set_uuid("u");
  profile.set_name("n");
  EXPECT_EQ(profile.InitializationErrorString(), "tenant_uuid");
  profile.set_tenant_uuid("t");
  EXPECT_TRUE(profile.IsInitialized());

  // The rule pointer refers to an element that the profile owns, so the changes made through it
  // below show up in the profile's own initialization checks.
  SensitiveFieldRule* rule = profile.mutable_sensitive_log_profile()->add_header_field_rules();
  rule->mutable_match()->add_match_str("Authorization");
  EXPECT_FALSE(profile.IsInitialized());
  // The path leads through three levels below the profile: the log profile, the first header rule
  // and its match. A match string alone does not complete the match, and setting the criteria
  // afterwards clears the error without touching the rule itself.
  EXPECT_THAT(profile.InitializationErrorString(),
              HasSubstr("sensitive_log_profile.header_field_rules[0].match.match_criteria"));
  rule->mutable_match()->set_match_criteria(EQUALS);
  EXPECT_TRUE(profile.IsInitialized());
  EXPECT_EQ(rule->action(), LOG_FIELD_REMOVE);

  // A range with a begin needs an end too. As with the rules, a single incomplete element makes
  // the whole profile uninitialized.
  profile.add_ranges()->set_begin(400);
  EXPECT_THAT(profile.InitializationErrorString(), HasSubstr("ranges[0].end"));
}

TEST(AnalyticsProfileSchema, RepeatedCodesAndWireOrder) {
  // exclude_http_error_codes (30) is declared among the client-log fields but
  // written between 27 and 31.
  AnalyticsProfile p;
  p.set_exclude_client_close_before_request_as_error(true);
  p.add_exclude_http_error_codes(404);
  p.set_conn_server_lossy_zero_win_size_event_threshold(7);
  // The tags are the varints 216, 240 and 248, that is fields 27, 30 and 31. The code 404 takes
  // two bytes: 0x94 holds its low seven bits, 20, and 0x03 the rest, 3 times 128. uuid, name and
  // tenant_uuid are unset here, hence the partial call.
  EXPECT_EQ(p.SerializePartialAsString(),
            Bytes({0xD8, 0x01, 0x07, 0xF0, 0x01, 0x94, 0x03, 0xF8, 0x01, 0x01}));

  // Packed input is read; a block number other than 4 or 5 is kept as unknown 72.
  AnalyticsProfile packed;
  // Packed elements share one length-delimited tag. F2 01 is field 30 with two bytes, which make
  // the single code 404, and C2 04 is field 72 with three bytes: the blocks 4, 3 and 5.
  ASSERT_TRUE(packed.ParsePartialFromString(Bytes({0xF2, 0x01, 0x02, 0x94, 0x03, 0xC2, 0x04, 0x03, 0x04, 0x03,
                                                   0x05})));
  ASSERT_EQ(packed.exclude_http_error_codes_size(), 1);
  EXPECT_EQ(packed.exclude_http_error_codes(0), 404);
  ASSERT_EQ(packed.resp_code_block_size(), 2);
  EXPECT_EQ(packed.resp_code_block(0), AP_HTTP_RSP_4XX);
  EXPECT_EQ(packed.resp_code_block(1), AP_HTTP_RSP_5XX);
  // Writing does not reproduce the input. Each element now has a tag of its own, and the unknown 3
  // moves behind the known values, so the blocks 4, 3, 5 come back as 4, 5, 3. Nothing is lost,
  // but the position of the unknown number is.
  EXPECT_EQ(packed.SerializePartialAsString(),
            Bytes({0xF0, 0x01, 0x94, 0x03, 0xC0, 0x04, 0x04, 0xC0, 0x04, 0x05, 0xC0, 0x04, 0x03}));

  // Clear returns scalars to their declared defaults.
  p.set_apdex_response_threshold(1000);
  p.set_hs_security_ssl30_score(1.0);
  p.Clear();
  EXPECT_EQ(p.apdex_response_threshold(), 500u);
  // The exact comparison works because 3.5 has a finite binary form, so there is no rounding to
  // allow for.
  EXPECT_EQ(p.hs_security_ssl30_score(), 3.5);
  EXPECT_EQ(p.hs_event_throttle_window(), 1209600u);
  EXPECT_TRUE(p.enable_advanced_analytics());
  // After Clear the nested settings are absent again, yet their defaults can still be read through
  // the parent. A reader gets usable log settings from a profile that never carried any.
  EXPECT_EQ(p.client_log_config().significant_log_processing(), LOGS_PROCESSING_SYNC_AND_INDEX_ON_DEMAND);
  EXPECT_FALSE(p.has_client_log_config());
}

// ---- application.proto -------------------------------------------------------------------------

TEST(ApplicationSchema, EncodingAndRequiredFields) {
  Application app;
  EXPECT_EQ(app.InitializationErrorString(), "uuid, name, tenant_uuid");
  app.set_tenant_uuid("t");
  app.set_description("d");
  app.add_virtualservice_uuids("a");
  // The same identifier is added twice and both copies are written. A repeated field is a plain
  // list, so whoever needs distinct entries has to see to it outside the message.
  app.add_virtualservice_uuids("a");
  app.set_name("n");
  app.set_uuid("u");
  ASSERT_TRUE(app.IsInitialized());
  // Fields come out by number despite the reversed setter calls: 1, 2, then 3 twice with its own
  // tag 1A each time, then 99 and 100. The tags of the last two need two bytes: 9A 06 is 794, or
  // 99 times eight plus 2.
  EXPECT_EQ(app.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x01, 'a', 0x1A, 0x01, 'a',
                                            0x9A, 0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't'}));

  // A field numbered between 4 and 98 is not one of the object's fields.
  Application odd;
  // 0x20 is field 4 as a varint. The partial calls are needed because the message holds nothing
  // but this unknown field, so its three required ones are missing.
  ASSERT_TRUE(odd.ParsePartialFromString(Bytes({0x20, 0x01})));
  EXPECT_EQ(Unknown(odd).field(0).number(), 4);
  EXPECT_EQ(odd.SerializePartialAsString(), Bytes({0x20, 0x01}));
}

}  // namespace
