// Pool configuration schemas (pool, health_monitor, server_autoscale,
// webhook): file frames and declaration order, declared defaults, enum
// numbers, required-field rules, the oneof of the launch configuration, worked
// encodings, unknown enum numbers and the option values that the
// configuration layer reads from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "health_monitor.pb.h"
#include "options.pb.h"
#include "pool.pb.h"
#include "schema_test_support.h"
#include "server_autoscale.pb.h"
#include "webhook.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frames

TEST(PoolConfigFiles, ImportsAndDeclarationOrder) {
  // Each entry reads path, imports, top-level messages, then enums; webhook.proto ends with an
  // empty list because it declares no enum. The order inside the lists matters beyond this test:
  // HelpTextPresence walks server_autoscale.proto from message index 5, which is
  // ServerAutoScaleOutInfo only while five messages stand before it.
  const std::vector<FileFrame> frames = {
      {"pool.proto",
       {"common.proto", "options.proto", "rate.proto", "match.proto", "analytics_policy.proto"},
       {"DiscoveredNetwork",
        "Server",
        "NetworkFilter",
        "FailActionHTTPRedirect",
        "FailActionHTTPLocalResponse",
        "FailActionBackupPool",
        "FailAction",
        "AbPool",
        "PoolX509Certificate",
        "HTTPReselectRespCode",
        "HTTPServerReselect",
        "Pool",
        "PoolServerState",
        "ServerUpdateReq",
        "ServerState",
        "ServerStateUpdateInfo",
        "PriorityLabels",
        "PoolGroupMember",
        "PGDeploymentRule",
        "PoolGroupDeploymentPolicy",
        "PoolGroup",
        "PGDeploymentRuleResult",
        "PoolDeploymentSuccessInfo",
        "PoolDeploymentUpdateInfo",
        "PoolDeploymentFailureInfo"},
       {"LbAlgorithm", "LbAlgorithmConsistentHash", "LbFailure", "FailHttpStatusCode",
        "FailActionEnum", "HttpReselectRespCodeBlock", "PoolServerStateEnum", "PoolDeploymentState",
        "PoolGroupDeploymentScheme"}},
      {"health_monitor.proto",
       {"options.proto"},
       {"HealthMonitorTcp", "HealthMonitorUdp", "HealthMonitorSSLAttributes", "HealthMonitorHttp",
        "HealthMonitorSIP", "HealthMonitorExternal", "HealthMonitorDNS", "HealthMonitor"},
       {"HttpResponseCode", "SipRequestCode", "SipMonTransport", "HealthMonitorDNSQueryType",
        "HealthMonitorDNSRcode", "HealthMonitorType"}},
      {"server_autoscale.proto",
       {"options.proto", "syserr.proto", "common.proto"},
       {"AutoScaleKVData", "AutoScaleOpenStackSettings", "AutoScaleMesosSettings",
        "AutoScaleLaunchConfig", "ServerAutoScalePolicy", "ServerAutoScaleOutInfo", "ServerId",
        "ServerAutoScaleInInfo", "ServerAutoScaleOutCompleteInfo", "ServerAutoScaleInCompleteInfo",
        "ServerAutoScaleFailedInfo", "IntelligentAutoScaleState", "AutoScaleState",
        "ServerScaleOutTrigger", "ServerScaleInTrigger", "ServerScaleOutParams",
        "ServerScaleInParams"},
       {"AutoScaleDiskConfig"}},
      {"webhook.proto", {"options.proto"}, {"Webhook"}, {}},
  };
  // The proto2 flag belongs to the frame because later tests lean on proto2 rules: required
  // fields, declared defaults, has_ accessors on scalars, and enums that reject undeclared
  // numbers.
  for (const FileFrame& frame : frames) ExpectFileFrame(frame, {.proto2 = true});
}

// Messages whose declaration order is not the order of their numbers; the
// wire order follows the numbers, the descriptor's field order the declaration.
TEST(PoolConfigFiles, FieldDeclarationOrder) {
  // The numbers are listed by descriptor index, so a row fails when a field is moved even if its
  // number stays the same. In Pool, field 4 is declared between 49 and 50; in PoolGroup, 102 comes
  // before 100. The encodings further down show that such placement does not change the bytes.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"Pool",
       {1,  2,  5,  8,  9,  10, 11, 12, 13, 20, 21, 22, 33, 34, 35, 36, 38,  39,  40, 42, 43,
        44, 45, 46, 47, 49, 4,  50, 51, 52, 53, 54, 55, 57, 58, 59, 60, 61,  62,  63, 64, 65,
        66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 80, 81, 82, 99, 100, 101, 102}},
      {"FailAction", {1, 40, 41, 42}},
      {"NetworkFilter", {1, 3}},
      {"PoolGroup", {1, 2, 3, 4, 5, 6, 7, 8, 9, 80, 81, 102, 100, 101}},
      {"PriorityLabels", {1, 2, 3, 99, 100, 101}},
      {"PoolGroupDeploymentPolicy", {1, 2, 10, 11, 12, 16, 13, 14, 15, 102, 100}},
      {"PGDeploymentRuleResult", {1, 3, 5}},
      {"PoolDeploymentSuccessInfo", {1, 2, 4, 3, 5, 6, 7}},
      {"PoolDeploymentUpdateInfo", {1, 2, 3, 5, 6, 7, 13}},
      {"PoolDeploymentFailureInfo", {1, 2, 4, 3, 5, 6, 7}},
      {"HealthMonitor", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 98, 99, 100}},
      {"Webhook", {1, 2, 3, 4, 99, 100}},
      {"ServerAutoScalePolicy", {1, 2, 10, 11, 12, 20, 21, 22, 23, 24, 25, 40, 41, 42, 99, 100}},
      {"AutoScaleLaunchConfig", {1, 2, 4, 30, 32, 99, 100, 101}},
      {"AutoScaleOpenStackSettings", {10, 11}},
      {"ServerAutoScaleOutInfo", {1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {"ServerAutoScaleInInfo", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"ServerAutoScaleOutCompleteInfo", {1, 7, 2, 6, 4, 5}},
      {"ServerAutoScaleInCompleteInfo", {1, 2, 7, 4, 5}},
      {"ServerScaleOutTrigger", {4}},
      {"ServerScaleInTrigger", {2, 3}},
  };
  for (const auto& [type, numbers] : cases) {
    // The compared values are bare number lists, so the trace is what tells a reader which message
    // a failure belongs to.
    SCOPED_TRACE(type);
    EXPECT_EQ(DeclaredNumbers(Type(type)), numbers);
  }
  // The count agrees with the 61 numbers in the Pool row above. Server and AutoScaleState have no
  // row in that table, so here the count alone notices a field added to or dropped from them.
  EXPECT_EQ(Type("Pool")->field_count(), 61);
  EXPECT_EQ(Type("Server")->field_count(), 23);
  EXPECT_EQ(Type("AutoScaleState")->field_count(), 19);
}

// --------------------------------------------------------------------------
// Defaults: exactly the defaults the schema declares, explicit zeros and
// empty strings included, and none where a field only reads zero.

TEST(PoolConfigDefaults, DeclaredDefaults) {
  // One row per field, with the expected default given as text so that integers, booleans, enum
  // names and strings can share a table.
  struct Case {
    const char* type;
    const char* field;
    // A dash means that the schema declares no default. String defaults carry their own quotes, so
    // a declared empty string is a pair of quotes and stays distinct from the dash. Enum defaults
    // are given by value name, not by number.
    const char* declared;
  };
  // The table separates fields that read the same but are declared differently.
  // HTTPServerReselect.retry_timeout declares 0 and Server.port declares nothing, yet both getters
  // return 0 when unset. Adding or removing an explicit zero default therefore fails here although
  // no getter changes its result.
  const std::vector<Case> cases = {
      {"Server", "port", "-"},
      {"Server", "enabled", "true"},
      {"Server", "ratio", "1"},
      {"Server", "verify_network", "false"},
      {"Server", "static", "false"},
      {"FailActionHTTPRedirect", "protocol", "HTTPS"},
      {"FailActionHTTPRedirect", "status_code", "HTTP_REDIRECT_STATUS_CODE_302"},
      {"FailActionHTTPLocalResponse", "status_code", "FAIL_HTTP_STATUS_CODE_503"},
      {"FailAction", "type", "FAIL_ACTION_CLOSE_CONN"},
      {"HTTPServerReselect", "enabled", "false"},
      {"HTTPServerReselect", "num_retries", "4"},
      {"HTTPServerReselect", "retry_timeout", "0"},
      {"Pool", "default_server_port", "80"},
      {"Pool", "graceful_disable_timeout", "1"},
      {"Pool", "connection_ramp_duration", "10"},
      {"Pool", "max_concurrent_connections_per_server", "0"},
      {"Pool", "server_count", "0"},
      {"Pool", "lb_algorithm", "LB_ALGORITHM_LEAST_CONNECTIONS"},
      {"Pool", "lb_algorithm_hash", "LB_ALGORITHM_CONSISTENT_HASH_SOURCE_IP_ADDRESS"},
      {"Pool", "inline_health_monitor", "true"},
      {"Pool", "capacity_estimation_ttfb_thresh", "0"},
      {"Pool", "server_auto_scale", "-"},
      {"Pool", "east_west", "-"},
      {"Pool", "ab_priority", "-"},
      {"Pool", "gslb_sp_enabled", "-"},
      {"Pool", "fewest_tasks_feedback_delay", "10"},
      {"Pool", "request_queue_depth", "128"},
      {"Pool", "sni_enabled", "true"},
      {"Pool", "lb_algorithm_core_nonaffinity", "2"},
      {"Pool", "analytics_profile_uuid", "\"System-Analytics-Profile\""},
      {"Pool", "cloud_uuid", "\"Default-Cloud\""},
      {"Pool", "server_timeout", "0"},
      {"AbPool", "ratio", "0"},
      {"PoolX509Certificate", "is_ca", "false"},
      {"PoolGroup", "min_servers", "0"},
      {"PoolGroup", "cloud_uuid", "\"Default-Cloud\""},
      {"PoolGroupMember", "ratio", "1"},
      {"PoolGroupMember", "deployment_state", "-"},
      {"PriorityLabels", "cloud_uuid", "\"Default-Cloud\""},
      {"PoolGroupDeploymentPolicy", "scheme", "BLUE_GREEN"},
      {"PoolGroupDeploymentPolicy", "test_traffic_ratio_rampup", "100"},
      {"PoolGroupDeploymentPolicy", "evaluation_duration", "300"},
      {"PoolGroupDeploymentPolicy", "target_test_traffic_ratio", "100"},
      {"PoolGroupDeploymentPolicy", "auto_disable_old_prod_pools", "true"},
      {"PGDeploymentRule", "metric_id", "\"health.health_score_value\""},
      {"PGDeploymentRule", "operator", "CO_GE"},
      {"PGDeploymentRule", "threshold", "-"},
      {"PoolDeploymentUpdateInfo", "evaluation_duration", "-"},
      {"HealthMonitor", "send_interval", "10"},
      {"HealthMonitor", "receive_timeout", "4"},
      {"HealthMonitor", "successful_checks", "2"},
      {"HealthMonitor", "failed_checks", "2"},
      {"HealthMonitor", "monitor_port", "-"},
      {"HealthMonitor", "is_federated", "false"},
      {"HealthMonitorTcp", "tcp_half_open", "false"},
      {"HealthMonitorHttp", "http_request", "\"GET / HTTP/1.0\""},
      {"HealthMonitorHttp", "exact_http_request", "false"},
      {"HealthMonitorSIP", "sip_request_code", "-"},
      {"HealthMonitorSIP", "sip_response", "\"SIP/2.0\""},
      {"HealthMonitorSIP", "sip_monitor_transport", "SIP_UDP_PROTO"},
      {"HealthMonitorDNS", "qtype", "DNS_QUERY_TYPE"},
      {"HealthMonitorDNS", "rcode", "RCODE_NO_ERROR"},
      {"Webhook", "verification_token", "-"},
      {"ServerAutoScalePolicy", "intelligent_scaleout_margin", "20"},
      {"ServerAutoScalePolicy", "intelligent_scalein_margin", "40"},
      {"ServerAutoScalePolicy", "min_size", "-"},
      {"ServerAutoScalePolicy", "max_scaleout_adjustment_step", "1"},
      {"ServerAutoScalePolicy", "scalein_cooldown", "300"},
      {"AutoScaleLaunchConfig", "use_external_asg", "true"},
      {"AutoScaleMesosSettings", "force", "true"},
      {"AutoScaleKVData", "key", "\"\""},
      {"AutoScaleKVData", "value", "\"\""},
      {"ServerAutoScaleOutInfo", "reason", "\"\""},
      {"ServerAutoScaleOutInfo", "reason_code", "SYSERR_SUCCESS"},
      {"ServerAutoScaleOutInfo", "load", "-"},
      {"ServerAutoScaleOutCompleteInfo", "reason_code", "SYSERR_SUCCESS"},
      {"IntelligentAutoScaleState", "estimated_capacity", "0"},
      {"AutoScaleState", "obj_uuid", "\"\""},
      {"AutoScaleState", "autoscale_enabled", "false"},
      {"AutoScaleState", "intelligent_autoscale", "-"},
      {"AutoScaleState", "launch_error", "SYSERR_SUCCESS"},
      {"AutoScaleState", "launch_retries", "0"},
      {"AutoScaleState", "last_action", "SCALEOUT"},
      {"AutoScaleState", "autoscale_in_progress", "false"},
      {"AutoScaleState", "last_autoscale_ts", "-"},
      {"ServerScaleOutParams", "reason", "-"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run lists every default that differs,
    // each labelled with its message and field.
    EXPECT_EQ(DeclaredDefault(FieldOf(c.type, c.field)), c.declared) << c.type << "." << c.field;
  }
}

// Checks that a default lives in the reader and not in the data: it shows through the getter,
// leaves presence false, adds no bytes, and comes back after Clear.
TEST(PoolConfigDefaults, UnsetFieldsReadDefaultsAndWriteNothing) {
  Pool pool;
  EXPECT_EQ(pool.lb_algorithm(), LB_ALGORITHM_LEAST_CONNECTIONS);
  EXPECT_EQ(pool.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(pool.analytics_profile_uuid(), "System-Analytics-Profile");
  // The getter has just returned a non-empty string, so only has_cloud_uuid can tell a default
  // from a value that somebody set.
  EXPECT_FALSE(pool.has_cloud_uuid());
  // Nothing is set, so the message encodes to zero bytes despite its non-zero defaults. A changed
  // default therefore alters what stored messages read as, because the old value was never
  // written.
  EXPECT_EQ(pool.ByteSizeLong(), 0u);

  // The three values differ from their defaults on purpose. If Clear reset the strings to empty or
  // the boolean to false instead of restoring the declared default, the checks after it would
  // fail.
  pool.set_cloud_uuid("c");
  pool.set_analytics_profile_uuid("a");
  pool.set_sni_enabled(false);
  pool.Clear();
  EXPECT_EQ(pool.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(pool.analytics_profile_uuid(), "System-Analytics-Profile");
  EXPECT_TRUE(pool.sni_enabled());
  EXPECT_EQ(pool.ByteSizeLong(), 0u);

  // Enum fields without a declared default read the first declared value.
  EXPECT_EQ(PoolServerState().state(), POOL_SERVER_UP);
  // This enum has a value numbered 0, unlike PoolServerStateEnum, which starts at 1. In both cases
  // the getter returns the value declared first, so putting a new value at the head of an enum
  // changes what unset fields read.
  EXPECT_EQ(PoolGroupMember().deployment_state(), EVALUATION_IN_PROGRESS);
  EXPECT_EQ(HealthMonitor().type(), HEALTH_MONITOR_PING);
  EXPECT_EQ(HealthMonitorSIP().sip_request_code(), SIP_OPTIONS);

  // Reading through an unset settings message yields its defaults.
  HealthMonitor monitor;
  // The const getter hands back the shared default instance and creates nothing, which the
  // presence check after it confirms. Calling mutable_http_monitor instead would set the field and
  // add it to the encoding.
  EXPECT_EQ(monitor.http_monitor().http_request(), "GET / HTTP/1.0");
  EXPECT_FALSE(monitor.has_http_monitor());
  // mesos is a oneof member, and reading it while the oneof is empty also yields defaults. The
  // value read is true, so code that reads force without checking the case cannot tell an unset
  // member from one that was set.
  EXPECT_TRUE(AutoScaleLaunchConfig().mesos().force());
}

// --------------------------------------------------------------------------
// Enums

TEST(PoolConfigEnums, ValuesInDeclarationOrder) {
  // Each enum is given as name and number pairs in declaration order, so a rename, a renumbering,
  // a swap and an extra value all fail. Position counts because a field without a declared default
  // reads the first value. HttpResponseCode runs through powers of two from 1 to 32, while the
  // other enums count up or use status numbers.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, int>>>> enums = {
      {"PoolServerStateEnum", {{"POOL_SERVER_UP", 1}, {"POOL_SERVER_DOWN", 2}}},
      {"FailActionEnum",
       {{"FAIL_ACTION_HTTP_REDIRECT", 1},
        {"FAIL_ACTION_HTTP_LOCAL_RSP", 2},
        {"FAIL_ACTION_CLOSE_CONN", 3},
        {"FAIL_ACTION_BACKUP_POOL", 4}}},
      {"FailHttpStatusCode",
       {{"FAIL_HTTP_STATUS_CODE_200", 200}, {"FAIL_HTTP_STATUS_CODE_503", 503}}},
      {"HttpReselectRespCodeBlock", {{"HTTP_RSP_4XX", 4}, {"HTTP_RSP_5XX", 5}}},
      {"LbAlgorithm",
       {{"LB_ALGORITHM_LEAST_CONNECTIONS", 1},
        {"LB_ALGORITHM_ROUND_ROBIN", 2},
        {"LB_ALGORITHM_FASTEST_RESPONSE", 3},
        {"LB_ALGORITHM_CONSISTENT_HASH", 4},
        {"LB_ALGORITHM_LEAST_LOAD", 5},
        {"LB_ALGORITHM_FEWEST_SERVERS", 6},
        {"LB_ALGORITHM_RANDOM", 7},
        {"LB_ALGORITHM_FEWEST_TASKS", 8},
        {"LB_ALGORITHM_NEAREST_SERVER", 9},
        {"LB_ALGORITHM_CORE_AFFINITY", 10}}},
      {"LbAlgorithmConsistentHash",
       {{"LB_ALGORITHM_CONSISTENT_HASH_SOURCE_IP_ADDRESS", 1},
        {"LB_ALGORITHM_CONSISTENT_HASH_SOURCE_IP_ADDRESS_AND_PORT", 2},
        {"LB_ALGORITHM_CONSISTENT_HASH_URI", 3},
        {"LB_ALGORITHM_CONSISTENT_HASH_CUSTOM_HEADER", 4},
        {"LB_ALGORITHM_CONSISTENT_HASH_CUSTOM_STRING", 5},
        {"LB_ALGORITHM_CONSISTENT_HASH_CALLID", 6}}},
      {"LbFailure",
       {{"PERSISTENT_SERVER_INVALID", 0},
        {"PERSISTENT_SERVER_DOWN", 1},
        {"SRVR_DOWN", 2},
        {"ADD_PENDING", 3},
        {"SLOW_START_MAX_CONN", 4},
        {"MAX_CONN", 5},
        {"NO_LPORT", 6},
        {"SUSPECT_STATE", 7},
        {"MAX_CONN_RATE", 8},
        {"CAPEST_RAND_MAX_CONN", 9},
        {"GET_NEXT", 10}}},
      {"PoolDeploymentState",
       {{"EVALUATION_IN_PROGRESS", 0},
        {"IN_SERVICE", 1},
        {"OUT_OF_SERVICE", 2},
        {"EVALUATION_FAILED", 3}}},
      {"PoolGroupDeploymentScheme", {{"BLUE_GREEN", 1}, {"CANARY", 2}}},
      {"HttpResponseCode",
       {{"HTTP_ANY", 1},
        {"HTTP_1XX", 2},
        {"HTTP_2XX", 4},
        {"HTTP_3XX", 8},
        {"HTTP_4XX", 16},
        {"HTTP_5XX", 32}}},
      {"SipRequestCode", {{"SIP_OPTIONS", 1}}},
      {"SipMonTransport", {{"SIP_UDP_PROTO", 1}, {"SIP_TCP_PROTO", 2}}},
      {"HealthMonitorDNSQueryType",
       {{"DNS_QUERY_TYPE", 1}, {"DNS_ANY_TYPE", 2}, {"DNS_ANY_THING", 3}}},
      {"HealthMonitorDNSRcode", {{"RCODE_NO_ERROR", 1}, {"RCODE_ANYTHING", 2}}},
      {"HealthMonitorType",
       {{"HEALTH_MONITOR_PING", 1},
        {"HEALTH_MONITOR_TCP", 2},
        {"HEALTH_MONITOR_HTTP", 3},
        {"HEALTH_MONITOR_HTTPS", 4},
        {"HEALTH_MONITOR_EXTERNAL", 5},
        {"HEALTH_MONITOR_UDP", 6},
        {"HEALTH_MONITOR_DNS", 7},
        {"HEALTH_MONITOR_GSLB", 8},
        {"HEALTH_MONITOR_SIP", 9}}},
      {"AutoScaleDiskConfig", {{"AUTO", 0}, {"MANUAL", 1}}},
  };
  for (const auto& [name, values] : enums) {
    SCOPED_TRACE(name);
    // The lookup uses the bare name, which works because these files declare their types without a
    // package.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    // ASSERT leaves the whole test, not just this iteration, since the loop below would
    // dereference the null descriptor. Enums later in the table then go unchecked in that run.
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    // value(i) is indexed by declaration position and not by enum number, so the collected list
    // keeps the order of the schema.
    for (int i = 0; i < e->value_count(); ++i)
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(got, values);
  }
}

// Probes the edges of each enum. _IsValid is true only for declared numbers, and _ARRAYSIZE is the
// highest number plus one, whether or not the numbers below it are in use.
TEST(PoolConfigEnums, ValidityAndBounds) {
  EXPECT_FALSE(LbAlgorithm_IsValid(0));
  // 11 is the first number past LB_ALGORITHM_CORE_AFFINITY, so an eleventh algorithm has to update
  // this line, the maximum below and the Pool input with number 11 in the wire test.
  EXPECT_FALSE(LbAlgorithm_IsValid(11));
  EXPECT_EQ(LbAlgorithm_MAX, LB_ALGORITHM_CORE_AFFINITY);
  EXPECT_FALSE(LbAlgorithmConsistentHash_IsValid(7));
  // LbFailure and LbAlgorithm treat 0 differently: here it is a declared value, there it is
  // rejected. A zero cannot be taken to mean unset across these enums.
  EXPECT_TRUE(LbFailure_IsValid(0));
  // Only 200 and 503 are declared, so a number lying between the two is as invalid as one outside
  // them.
  EXPECT_FALSE(FailHttpStatusCode_IsValid(201));
  EXPECT_FALSE(FailHttpStatusCode_IsValid(404));
  // 503 + 1 = 504, although the enum has just two values. An array sized by this constant and
  // indexed by the status code has 502 unused slots.
  EXPECT_EQ(FailHttpStatusCode_ARRAYSIZE, 504);
  EXPECT_FALSE(HttpReselectRespCodeBlock_IsValid(3));
  EXPECT_FALSE(PoolGroupDeploymentScheme_IsValid(0));
  EXPECT_FALSE(PoolDeploymentState_IsValid(4));
  // The values look like bit flags, but the field accepts single flags only: 3 is HTTP_ANY
  // combined with HTTP_1XX and is not a declared number. The list also takes the neighbours of 32
  // and the next power of two, 64.
  for (int n : {0, 3, 5, 6, 7, 9, 31, 33, 64}) EXPECT_FALSE(HttpResponseCode_IsValid(n)) << n;
  // The highest value is HTTP_5XX with 32, hence 33.
  EXPECT_EQ(HttpResponseCode_ARRAYSIZE, 33);
  EXPECT_EQ(SipRequestCode_ARRAYSIZE, 2);
  EXPECT_EQ(HealthMonitorType_ARRAYSIZE, 10);
  EXPECT_FALSE(HealthMonitorType_IsValid(0));
  EXPECT_FALSE(AutoScaleDiskConfig_IsValid(2));
  // Enum numbers are signed, so a check that only compared against the upper bound would let -1
  // through.
  EXPECT_FALSE(AutoScaleDiskConfig_IsValid(-1));
  EXPECT_EQ(AutoScaleDiskConfig_ARRAYSIZE, 2);
}

TEST(PoolConfigEnums, DisplayTextsAndDescriptions) {
  // A row states the complete option list of one enum value, so an option added to that value
  // fails the test as surely as one removed.
  struct Case {
    const char* value;
    std::vector<std::string> options;  // without e_description
    // Kept apart from the option list so that the table can require a description without
    // repeating its wording.
    bool described;
  };
  // The rows show that display text and description are independent: HEALTH_MONITOR_GSLB is
  // described but has no text, HEALTH_MONITOR_SIP has both, and the two FailHttpStatusCode values
  // have neither.
  const std::vector<Case> cases = {
      {"HTTP_RSP_4XX", {"text=4XX"}, true},
      {"HTTP_RSP_5XX", {"text=5XX"}, true},
      {"HTTP_ANY", {"text=ANY"}, true},
      {"HTTP_2XX", {"text=2XX"}, true},
      {"SIP_OPTIONS", {"text=OPTIONS"}, true},
      {"SIP_TCP_PROTO", {"text=TCP"}, true},
      {"DNS_QUERY_TYPE", {"text=Query Type"}, true},
      {"DNS_ANY_THING", {"text=Anything"}, true},
      {"RCODE_NO_ERROR", {"text=No Error"}, true},
      {"HEALTH_MONITOR_EXTERNAL", {"text=External"}, true},
      {"HEALTH_MONITOR_GSLB", {}, true},
      {"HEALTH_MONITOR_SIP", {"text=SIP"}, true},
      {"LB_ALGORITHM_ROUND_ROBIN", {}, true},
      {"POOL_SERVER_DOWN", {}, true},
      {"BLUE_GREEN", {}, true},
      {"FAIL_HTTP_STATUS_CODE_200", {}, false},
      {"FAIL_HTTP_STATUS_CODE_503", {}, false},
      {"AUTO", {}, false},
      {"MANUAL", {}, false},
  };
  // Values are found by name only once their file is built in the pool.
  for (const char* file : {"pool.proto", "health_monitor.proto", "server_autoscale.proto"}) {
    ASSERT_NE(DescriptorPool::generated_pool()->FindFileByName(file), nullptr) << file;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Enum value names are scoped beside their enum type and not inside it, so the value is found
    // without naming the enum. It also means that two enums of one scope cannot share a value
    // name.
    const auto* v = DescriptorPool::generated_pool()->FindEnumValueByName(c.value);
    ASSERT_NE(v, nullptr);
    std::vector<std::string> options = CustomOptions(v->options());
    // CustomOptions returns name=value strings, and the description is among them. rfind with
    // start position 0 can match only at the front, so it acts as a prefix test and an option that
    // merely contains the text further on is kept.
    options.erase(
        std::remove_if(options.begin(), options.end(),
                       [](const std::string& o) { return o.rfind("e_description=", 0) == 0; }),
        options.end());
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(v->options().HasExtension(e_description), c.described);
  }
  // The two value texts that the pool runtime quotes keep their wording.
  EXPECT_EQ(LbAlgorithm_descriptor()->FindValueByNumber(10)->options().GetExtension(e_description),
            "Direct traffic to a subset of servers on a core.");
  // The lookup goes by number, so 9 and 10 must remain the numbers of the nearest-server and
  // core-affinity algorithms listed above; FindValueByNumber returns null for an undeclared
  // number. The text is compared character for character.
  EXPECT_EQ(
      LbAlgorithm_descriptor()->FindValueByNumber(9)->options().GetExtension(e_description),
      "Direct traffic to the nearest server based on the geographic location ofclient and VIP.");
}

// --------------------------------------------------------------------------
// Required fields

TEST(PoolConfigInit, RequiredFieldRules) {
  // Each row gives a type, its content in text format and whether the message then counts as
  // initialized. The check recurses into submessages that are present and ignores absent ones: a
  // Pool with uuid and name passes, and adding an empty fail_action fails it because FailAction
  // needs its type. A default does not satisfy the rule either, since FailAction declares one for
  // type and still fails when empty. Presence is enough, whatever the value: an empty command_code
  // and num_servers_up: 0 both pass.
  const std::vector<InitCase> cases = {
      {"Server", "", false},
      {"Server", "ip { addr: '10.0.0.1' }", false},
      {"Server", "ip { addr: '10.0.0.1' type: V4 }", true},
      {"Server", "ip { addr: '10.0.0.1' type: V4 } location { name: 'us/ca/sj' }", true},
      {"Server", "ip { addr: '10.0.0.1' type: V4 } discovered_networks { }", false},
      {"Server",
       "ip { addr: '10.0.0.1' type: V4 } discovered_networks { network_uuid: 'n' "
       "subnet { ip_addr { addr: '10.0.0.0' type: V4 } } }",
       false},
      {"Server", "ip { addr: '10.0.0.1' type: V4 } discovered_subnet { mask: 8 }", false},
      {"ServerStateUpdateInfo", "pool_uuid: 'p'", true},
      {"ServerStateUpdateInfo",
       "pool_uuid: 'p' servers { server_ip { addr: 'a' type: V4 } server_state: POOL_SERVER_DOWN }",
       false},
      {"ServerState",
       "server_ip { addr: 'a' type: V4 } server_port: 80 server_state: POOL_SERVER_DOWN", true},
      {"PoolServerState", "", false},
      {"FailAction", "", false},
      {"FailAction", "type: FAIL_ACTION_CLOSE_CONN", true},
      {"FailAction", "type: FAIL_ACTION_CLOSE_CONN redirect { }", false},
      {"FailAction", "type: FAIL_ACTION_CLOSE_CONN redirect { host: 'h' }", true},
      {"FailAction", "type: FAIL_ACTION_HTTP_LOCAL_RSP local_rsp { }", true},
      {"FailAction",
       "type: FAIL_ACTION_HTTP_LOCAL_RSP local_rsp { file { content_type: 'text/html' } }", false},
      {"FailAction", "type: FAIL_ACTION_HTTP_REDIRECT backup_pool { }", false},
      {"HTTPServerReselect", "", false},
      {"HTTPServerReselect", "enabled: false", true},
      {"HTTPServerReselect", "enabled: true svr_resp_code { ranges { begin: 500 } }", false},
      {"HTTPServerReselect", "enabled: true svr_resp_code { ranges { begin: 500 end: 599 } }",
       true},
      {"Pool", "uuid: 'u' name: 'n'", true},
      {"Pool", "name: 'n'", false},
      {"Pool", "uuid: 'u' name: 'n' fail_action { }", false},
      {"Pool", "uuid: 'u' name: 'n' analytics_policy { } max_conn_rate_per_server { }", true},
      {"Pool", "uuid: 'u' name: 'n' ab_pool { }", false},
      {"Pool", "uuid: 'u' name: 'n' networks { }", false},
      {"Pool", "uuid: 'u' name: 'n' placement_networks { }", false},
      {"Pool", "uuid: 'u' name: 'n' server_reselect { }", false},
      {"Pool", "uuid: 'u' name: 'n' servers { ip { addr: 'a' } }", false},
      {"PoolGroup", "uuid: 'u' name: 'n'", true},
      {"PoolGroup", "uuid: 'u'", false},
      {"PoolGroup", "uuid: 'u' name: 'n' members { ratio: 2 }", false},
      {"PoolGroup", "uuid: 'u' name: 'n' fail_action { }", false},
      {"PriorityLabels", "uuid: 'u' name: 'n' equivalent_labels { }", true},
      {"PoolGroupDeploymentPolicy", "uuid: 'u' name: 'n' rules { }", true},
      {"PGDeploymentRuleResult", "", false},
      {"PGDeploymentRuleResult", "rule { }", true},
      {"PoolDeploymentUpdateInfo", "uuid: 'u' results { }", false},
      {"PoolDeploymentSuccessInfo", "uuid: 'u' results { rule { } }", true},
      {"HealthMonitor", "uuid: 'u' name: 'n' type: HEALTH_MONITOR_HTTP", false},
      {"HealthMonitor", "uuid: 'u' name: 'n' type: HEALTH_MONITOR_HTTP tenant_uuid: 't'", true},
      {"HealthMonitor",
       "uuid: 'u' name: 'n' type: HEALTH_MONITOR_HTTP tenant_uuid: 't' dns_monitor { }", false},
      {"HealthMonitor",
       "uuid: 'u' name: 'n' type: HEALTH_MONITOR_PING tenant_uuid: 't' external_monitor { }",
       false},
      {"HealthMonitor",
       "uuid: 'u' name: 'n' type: HEALTH_MONITOR_HTTPS tenant_uuid: 't' https_monitor { "
       "ssl_attributes { } }",
       true},
      {"HealthMonitorExternal", "command_code: ''", true},
      {"HealthMonitorDNS", "qtype: DNS_ANY_TYPE", false},
      {"Webhook", "uuid: 'u' name: 'n'", false},
      {"Webhook", "uuid: 'u' name: 'n' tenant_uuid: 't'", true},
      {"ServerAutoScalePolicy", "uuid: 'u' name: 'n'", false},
      {"ServerAutoScalePolicy", "uuid: 'u' name: 'n' tenant_uuid: 't'", true},
      {"AutoScaleLaunchConfig", "uuid: 'u' name: 'n' tenant_uuid: 't' openstack { }", true},
      {"AutoScaleLaunchConfig", "uuid: 'u' name: 'n' mesos { }", false},
      {"AutoScaleKVData", "value: 'v'", false},
      {"AutoScaleKVData", "key: ''", true},
      {"AutoScaleState", "", false},
      {"AutoScaleState", "autoscale_enabled: false", true},
      {"ServerId", "ip { addr: 'a' } port: 80", false},
      {"ServerId", "ip { addr: 'a' type: V4 } port: 80", true},
      {"ServerAutoScaleOutInfo", "pool_uuid: 'p' num_scaleout_servers: 1", false},
      {"ServerAutoScaleOutInfo", "pool_uuid: 'p' num_scaleout_servers: 1 num_servers_up: 0", true},
      {"ServerAutoScaleInInfo",
       "pool_uuid: 'p' num_scalein_servers: 1 num_servers_up: 0 scalein_server_candidates { port: "
       "1 }",
       false},
      {"ServerAutoScaleOutCompleteInfo", "pool_uuid: 'p' nscaleout: 1", false},
      {"ServerAutoScaleOutCompleteInfo", "pool_uuid: 'p' nscaleout: 1 reason_code: SYSERR_SUCCESS",
       true},
      {"ServerAutoScaleInCompleteInfo",
       "pool_uuid: 'p' nscalein: 1 reason_code: SYSERR_SUCCESS scaled_in_servers { port: 1 }",
       false},
      {"ServerAutoScaleFailedInfo", "pool_uuid: 'p' num_scalein_servers: 1 num_servers_up: 1",
       false},
      {"IntelligentAutoScaleState", "", true},
      {"ServerScaleOutTrigger", "", false},
      {"ServerScaleInTrigger", "pool_uuid: 'p' servers { port: 1 }", false},
      {"ServerScaleOutParams", "", true},
      {"ServerScaleInParams", "servers { }", false},
  };
  // These rows cover the schema's own rule only. A HealthMonitor of type HTTP passes without
  // http_monitor, while one of type PING fails over an incomplete external_monitor, so agreement
  // between type and settings is not something IsInitialized reports.
  ExpectInitialized(cases);
}

// --------------------------------------------------------------------------
// Wire

TEST(PoolConfigWire, WorkedEncodings) {
  // A tag is the field number times 8 plus the wire type, as a varint. pool_uuid of
  // ServerScaleOutTrigger is field 4 with wire type 2: 4 * 8 + 2 = 34 = 22 hex, then length 3 and
  // the letters. From field 16 on the tag takes two bytes, as in 80 01 for launch_retries. The
  // timeout of -1 is sign-extended to 64 bits and needs ten bytes after its tag. Fields set to
  // their default, such as server_timeout: 0, are still written because presence decides and not
  // the value.
  const std::vector<EncodingCase> cases = {
      {"ServerScaleOutTrigger", "pool_uuid: 'abc'", "22 03 61 62 63"},
      {"AutoScaleState", "autoscale_enabled: false", "10 00"},
      {"AutoScaleState",
       "launch_retries: 0 last_action: SCALEOUT autoscale_in_progress: false last_autoscale_ts: ''",
       "80 01 00 88 01 00 90 01 00 9A 01 00"},
      {"ServerAutoScaleFailedInfo", "reason_code: SYSERR_SUCCESS", "28 00"},
      // Declared 1, 7, 2, 6, 4, 5; written by number.
      {"ServerAutoScaleOutCompleteInfo",
       "pool_uuid: 'p' nscaleout: 1 scaled_out_servers { port: 2 } launch_config_uuid: 'l' reason: "
       "'r' "
       "reason_code: SYSERR_SUCCESS",
       "0A 01 70 12 02 10 02 22 01 72 28 00 32 01 6C 38 01"},
      {"ServerAutoScaleInCompleteInfo",
       "pool_uuid: 'p' nscalein: 3 reason: '' reason_code: SYSERR_SUCCESS",
       "0A 01 70 22 00 28 00 38 03"},
      {"Server", "enabled: true", "20 01"},
      {"Server", "port: 0", "10 00"},
      {"Pool", "name: 'p' autoscale_networks: 'n' default_server_port: 81",
       "12 01 70 22 01 6E 28 51"},
      {"Pool", "graceful_disable_timeout: -1", "40 FF FF FF FF FF FF FF FF FF 01"},
      {"Pool", "server_timeout: 0 cloud_uuid: 'Default-Cloud'",
       "AA 06 0D 44 65 66 61 75 6C 74 2D 43 6C 6F 75 64 B0 06 00"},
      {"FailAction", "type: FAIL_ACTION_CLOSE_CONN", "08 03"},
      {"FailAction", "type: FAIL_ACTION_CLOSE_CONN redirect { host: 'h' }",
       "08 03 C2 02 03 12 01 68"},
      {"HTTPReselectRespCode", "codes: 502 codes: 503", "08 F6 03 08 F7 03"},
      {"PoolGroupMember", "ratio: 0", "10 00"},
      {"PoolGroup", "created_by: 'b' description: 'd' tenant_uuid: 't' cloud_uuid: 'c'",
       "82 05 01 62 A2 06 01 74 AA 06 01 63 B2 06 01 64"},
      {"PoolGroupDeploymentPolicy",
       "webhook_uuid: 'w' evaluation_duration: 60 description: 'd' tenant_uuid: 't'",
       "68 3C 82 01 01 77 A2 06 01 74 B2 06 01 64"},
      {"PGDeploymentRule", "threshold: 0", "19 00 00 00 00 00 00 00 00"},
      {"PGDeploymentRuleResult", "rule { }", "0A 00"},
      {"PoolDeploymentSuccessInfo", "prev_in_service_pool_uuid: 'p' results { }", "1A 00 22 01 70"},
      {"PoolDeploymentFailureInfo", "curr_in_service_pool_uuid: 'p' results { }", "1A 00 22 01 70"},
      {"HealthMonitor", "is_federated: true", "90 06 01"},
      {"HealthMonitor", "description: 'd' tenant_uuid: 't'", "9A 06 01 64 A2 06 01 74"},
      {"HealthMonitorHttp",
       "http_response_code: HTTP_2XX http_response_code: HTTP_5XX maintenance_code: 503",
       "10 04 10 20 20 F7 03"},
      {"AutoScaleMesosSettings", "force: false", "50 00"},
      {"AutoScaleLaunchConfig", "openstack { }", "F2 01 00"},
      {"AutoScaleLaunchConfig", "mesos { force: true } use_external_asg: false",
       "82 02 02 50 01 A8 06 00"},
      {"ServerAutoScalePolicy", "scalein_alertconfig_uuids: 'b' scaleout_alertconfig_uuids: 'a'",
       "C2 02 01 61 CA 02 01 62"},
      {"Webhook", "callback_url: ''", "1A 00"},
      {"Webhook", "description: 'd' tenant_uuid: 't'", "9A 06 01 64 A2 06 01 74"},
  };
  // Many rows omit required fields, such as the Pool rows without uuid, so a match here speaks for
  // the bytes and not for the validity of the message. Repeated numbers are expected unpacked, one
  // tag per element: 502 is 3 * 128 + 118, giving F6 03 after the tag 08.
  ExpectEncodings(cases);
}

// Input that the schema reads but does not store in its fields: enum numbers
// outside the enum, packed runs, undeclared numbers. The second column is what
// the parsed message writes again: known fields by number, then the kept data.
TEST(PoolConfigWire, UnknownEnumNumbersAndPackedInput) {
  // Input and output are separate columns because a parse followed by a write can reorder the
  // bytes without losing any of them.
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  // Pool field 20 with number 11 is outside LbAlgorithm, so A0 01 0B goes to the unknown fields
  // and is written after uuid, although it came first. Packed input is accepted and written
  // unpacked: 1A 03 04 03 05 holds 4, 3, 5 and comes back as 4, 5 from the field and then 3 from
  // the kept data. Plain integers are not filtered: codes 600 and 399 stay in their field in spite
  // of its range option, which the parser does not apply.
  const std::vector<Case> cases = {
      {"ServerUpdateReq", "20 03 0A 01 70 12 05 0A 01 61 10 00 18 50",
       "0A 01 70 12 05 0A 01 61 10 00 18 50 20 03"},
      {"FailActionHTTPLocalResponse", "08 94 03", "08 94 03"},
      {"FailActionHTTPLocalResponse", "08 C9 01 08 C8 01", "08 C8 01 08 C9 01"},
      {"FailAction", "08 05", "08 05"},
      {"FailActionHTTPRedirect", "08 02 28 AC 02", "08 02 28 AC 02"},
      {"Pool", "A0 01 0B 0A 01 75", "0A 01 75 A0 01 0B"},
      {"Pool", "A0 01 00 A8 01 07", "A0 01 00 A8 01 07"},
      {"Pool", "18 01 0A 01 75", "0A 01 75 18 01"},
      {"PoolGroupMember", "20 04 0A 01 70", "0A 01 70 20 04"},
      {"PoolGroupDeploymentPolicy", "50 00", "50 00"},
      {"PGDeploymentRule", "10 07", "10 07"},
      {"PoolDeploymentUpdateInfo", "38 09", "38 09"},
      {"HTTPReselectRespCode", "0A 04 F6 03 F7 03", "08 F6 03 08 F7 03"},
      {"HTTPReselectRespCode", "08 D8 04 08 8F 03", "08 D8 04 08 8F 03"},
      {"HTTPReselectRespCode", "1A 03 04 03 05", "18 04 18 05 18 03"},
      {"HealthMonitor", "38 0A 0A 01 75", "0A 01 75 38 0A"},
      {"HealthMonitorHttp", "12 03 04 03 20", "10 04 10 20 10 03"},
      {"HealthMonitorHttp", "22 03 00 BC 05", "20 00 20 BC 05"},
      {"HealthMonitorSIP", "08 02 18 03", "08 02 18 03"},
      {"HealthMonitorDNS", "10 04 18 00", "10 04 18 00"},
      {"AutoScaleState", "88 01 02 10 01", "10 01 88 01 02"},
      {"ServerAutoScaleOutCompleteInfo", "28 12", "28 12"},
      {"ServerAutoScaleOutInfo", "4A 01 61", "4A 01 61"},
      {"ServerScaleOutTrigger", "0A 03 61 62 63", "0A 03 61 62 63"},
      {"Webhook", "28 01 A2 06 01 74", "A2 06 01 74 28 01"},
  };
  for (const Case& c : cases) {
    // The input bytes are part of the trace because several rows share a type, and the type alone
    // would not identify the failing one.
    SCOPED_TRACE(std::string(c.type) + ": " + c.in);
    std::unique_ptr<Message> m = Parse(c.type, c.in);
    // The output has the same tags and values as the input, apart from order and packing, so a
    // program with an older schema can pass on numbers it does not know.
    EXPECT_EQ(Wire(*m), c.out);
  }

  // What the fields read after such input.
  auto req = Parse("ServerUpdateReq", "0A 01 70 12 05 0A 01 61 10 00 18 50 20 03");
  // Parse returns the generic Message, and the cast gives access to the typed getters. A cast to a
  // reference throws on a type mismatch instead of yielding null.
  const auto& update = dynamic_cast<const ServerUpdateReq&>(*req);
  // The input ends in 20 03, which is field 4 with number 3, while PoolServerStateEnum stops at 2.
  // The number went to the unknown fields, so the field itself counts as never set.
  EXPECT_FALSE(update.has_server_state());
  // The getter now reports a server that is up although the sender wrote something else. Code that
  // must notice this has to test has_server_state first.
  EXPECT_EQ(update.server_state(), POOL_SERVER_UP);
  // A number that was not understood does not satisfy a required field, so a sender with a newer
  // enum value makes the whole request incomplete for this reader.
  EXPECT_FALSE(update.IsInitialized());

  Pool pool;
  // The partial variant skips the required-field check, so its result says only that the bytes are
  // well formed. With ParseFromString, missing required fields would turn the result into false.
  ASSERT_TRUE(pool.ParsePartialFromString(Unhex("A0 01 0B 0A 01 75")));
  EXPECT_FALSE(pool.has_lb_algorithm());
  // lb_algorithm declares its default explicitly and the fallback is that default. In this enum it
  // is also the first value, so both rules lead to the same answer.
  EXPECT_EQ(pool.lb_algorithm(), LB_ALGORITHM_LEAST_CONNECTIONS);

  HTTPReselectRespCode codes;
  ASSERT_TRUE(codes.ParsePartialFromString(Unhex("1A 03 04 03 05")));
  // Of the packed 4, 3, 5 only the middle element is dropped from the list, and the others close
  // up in their order. The size of the field can therefore be smaller than the number of elements
  // sent.
  EXPECT_THAT(codes.resp_code_block(), ElementsAre(HTTP_RSP_4XX, HTTP_RSP_5XX));

  HealthMonitorHttp http;
  ASSERT_TRUE(http.ParsePartialFromString(Unhex("12 03 04 03 20")));
  // The same split in another message: 12 03 04 03 20 holds 4, 3 and 32, and 3 is not a declared
  // HttpResponseCode even though it is a combination of two flags.
  EXPECT_THAT(http.http_response_code(), ElementsAre(HTTP_2XX, HTTP_5XX));

  HealthMonitor monitor;
  // The bytes carry uuid 'u', name 'n', type 10 and tenant_uuid 't'. The highest monitor type is
  // 9, so type is the one field that does not arrive. With a valid type the same set of fields is
  // initialized, as the table of required fields shows, which pins the failure below on the enum
  // number.
  ASSERT_TRUE(monitor.ParsePartialFromString(Unhex("0A 01 75 12 01 6E 38 0A A2 06 01 74")));
  EXPECT_FALSE(monitor.has_type());
  EXPECT_FALSE(monitor.IsInitialized());

  AutoScaleState state;
  // 88 01 02 is field 17, last_action, with number 2, and 10 01 sets autoscale_enabled. The
  // unknown number does not disturb the fields that follow it.
  ASSERT_TRUE(state.ParsePartialFromString(Unhex("88 01 02 10 01")));
  EXPECT_FALSE(state.has_last_action());
  // SCALEOUT is the declared default and has number 0, so an action that was not understood reads
  // like a scale-out unless has_last_action is consulted.
  EXPECT_EQ(state.last_action(), SCALEOUT);
}

// --------------------------------------------------------------------------
// The oneof of the launch configuration

TEST(AutoScaleLaunchConfigOneof, MembersAndCases) {
  const Descriptor* d = AutoScaleLaunchConfig::descriptor();
  // Asserted because oneof_decl(0) on the next line needs at least one entry.
  ASSERT_EQ(d->oneof_decl_count(), 1);
  const auto* oneof = d->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "cloud_settings");
  ASSERT_EQ(oneof->field_count(), 2);
  EXPECT_EQ(oneof->field(0)->name(), "openstack");
  EXPECT_EQ(oneof->field(1)->name(), "mesos");
  // All remaining fields must stay outside the oneof. If use_external_asg or a name moved in,
  // setting it would erase the cloud settings, and the other way round.
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() != "openstack" && d->field(i)->name() != "mesos") {
      EXPECT_EQ(d->field(i)->containing_oneof(), nullptr) << d->field(i)->name();
    }
  }
  // No other message of the four files has a oneof.
  for (const char* file :
       {"pool.proto", "health_monitor.proto", "server_autoscale.proto", "webhook.proto"}) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      // A descriptor exists once per pool, so comparing pointers is enough to recognise the launch
      // configuration. The loop goes through top-level messages; nested ones are not part of
      // message_type_count.
      if (f->message_type(i) == d) continue;
      EXPECT_EQ(f->message_type(i)->oneof_decl_count(), 0) << f->message_type(i)->name();
    }
  }

  AutoScaleLaunchConfig config;
  // The case enum has its own value for no member, which is what a fresh message reports.
  EXPECT_EQ(config.cloud_settings_case(), AutoScaleLaunchConfig::CLOUD_SETTINGS_NOT_SET);
  config.mutable_openstack()->set_heat_scale_up_url("u");
  // Merely asking for the mutable mesos message selects it and destroys the openstack settings
  // filled one line earlier. A pointer kept from mutable_openstack must not be used after this
  // call.
  config.mutable_mesos();
  EXPECT_EQ(config.cloud_settings_case(), AutoScaleLaunchConfig::kMesos);
  EXPECT_FALSE(config.has_openstack());
  // Field 32 with wire type 2 gives 32 * 8 + 2 = 258, written as 82 02, followed by length 0. An
  // empty member is still written, so the choice of mesos survives a round trip, and nothing of
  // the heat URL is left.
  EXPECT_EQ(Wire(config), "82 02 00");
  // Releasing a member that is not the active one returns null and leaves the active one alone, as
  // the next check shows.
  EXPECT_EQ(config.release_openstack(), nullptr);
  EXPECT_TRUE(config.has_mesos());
  // Unlike release, set_allocated clears the oneof first whichever member is active, and null then
  // puts nothing in its place. Here a call that names openstack removes mesos.
  config.set_allocated_openstack(nullptr);
  EXPECT_EQ(config.cloud_settings_case(), AutoScaleLaunchConfig::CLOUD_SETTINGS_NOT_SET);

  // On the wire the last member wins; repeated occurrences of one member merge.
  AutoScaleLaunchConfig parsed;
  // F2 01 opens field 30, openstack, with three bytes that set field 10 to 'a'; 82 02 00 is an
  // empty mesos. The second member replaces the first even though it carries no data.
  ASSERT_TRUE(parsed.ParsePartialFromString(Unhex("F2 01 03 52 01 61 82 02 00")));
  EXPECT_EQ(parsed.cloud_settings_case(), AutoScaleLaunchConfig::kMesos);
  // Parsing from a string clears the message first, so mesos from the previous input plays no
  // part. The two openstack occurrences set field 10 and field 11, and both values remain because
  // the same member is merged and not replaced.
  ASSERT_TRUE(parsed.ParsePartialFromString(Unhex("F2 01 03 52 01 61 F2 01 03 5A 01 62")));
  EXPECT_EQ(parsed.openstack().heat_scale_up_url(), "a");
  EXPECT_EQ(parsed.openstack().heat_scale_down_url(), "b");

  // Merging a source without a member keeps the target's member.
  AutoScaleLaunchConfig empty;
  // MergeFrom acts only on what the source has set, so an empty source cannot be used to reset the
  // target.
  parsed.MergeFrom(empty);
  EXPECT_EQ(parsed.cloud_settings_case(), AutoScaleLaunchConfig::kOpenstack);
  AutoScaleLaunchConfig mesos;
  // force defaults to true, so false is the value that proves the setting was copied and not just
  // read from the defaults of a newly created member.
  mesos.mutable_mesos()->set_force(false);
  parsed.MergeFrom(mesos);
  // A source with a different member switches the case, and the openstack URLs gathered above are
  // discarded rather than kept beside it.
  EXPECT_EQ(parsed.cloud_settings_case(), AutoScaleLaunchConfig::kMesos);
  EXPECT_FALSE(parsed.mesos().force());

  // Set to the opposite of its default so that the checks after Clear can tell a restored default
  // from a value left in place.
  parsed.set_use_external_asg(false);
  parsed.Clear();
  EXPECT_TRUE(parsed.use_external_asg());
  EXPECT_FALSE(parsed.has_use_external_asg());
  EXPECT_EQ(parsed.cloud_settings_case(), AutoScaleLaunchConfig::CLOUD_SETTINGS_NOT_SET);
}

// --------------------------------------------------------------------------
// Options

TEST(PoolConfigOptions, MessageOptions) {
  // Each row is the complete list of custom options as name=value text, in alphabetical order, and
  // the vectors are compared as a whole. An empty list therefore asserts that the message carries
  // none, as for FailAction and AutoScaleState. Option names and values must match exactly, so
  // renaming a hook such as PoolCheck fails here.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"Pool",
       {"db_notification=true", "m_aci_schema_tag=ACI_MFUNC_VSERVER", "m_default=PoolDefault",
        "m_must=PoolCheck", "m_resolve=PoolResolve", "m_transform=PoolTransform"}},
      {"PoolGroup",
       {"db_notification=true", "m_aci_schema_tag=ACI_MFUNC_VSERVER", "m_default=PoolGroupDefault",
        "m_must=PoolGroupCheck", "m_resolve=PoolGroupResolve"}},
      {"PriorityLabels",
       {"db_notification=true", "m_aci_schema_tag=ACI_MFUNC_VSERVER",
        "m_default=PriorityLabelsDefault", "m_must=PriorityLabelsCheck",
        "m_resolve=PriorityLabelsResolve"}},
      {"PoolGroupDeploymentPolicy",
       {"db_notification=true", "m_aci_schema_tag=ACI_MFUNC_VSERVER",
        "m_must=PoolGroupDeploymentPolicyCheck"}},
      {"Server", {"key=ip,port"}},
      {"PoolGroupMember", {"key=pool_uuid,priority_label"}},
      {"FailAction", {}},
      {"DiscoveredNetwork", {}},
      {"HealthMonitor",
       {"db_notification=true", "m_aci_schema_tag=ACI_MDEVCFG", "m_default=HealthMonitorDefault",
        "m_must=HealthMonitorCheck"}},
      {"HealthMonitorHttp", {}},
      {"Webhook",
       {"db_notification=true", "m_aci_schema_tag=ACI_MFUNC_VSERVER", "m_must=WebhookCheck"}},
      {"ServerAutoScalePolicy",
       {"db_notification=true", "m_aci_schema_tag=ACI_MDEVCFG",
        "m_must=ServerAutoScalePolicyCheck"}},
      {"AutoScaleLaunchConfig", {"m_aci_schema_tag=ACI_MDEVCFG"}},
      {"AutoScaleState", {}},
      {"ServerScaleOutTrigger", {}},
  };
  for (const auto& [type, options] : cases) {
    EXPECT_EQ(CustomOptions(Type(type)->options()), options) << type;
  }
}

// Covers single fields in the same text form. The values are opaque strings to protobuf, so
// nothing but this comparison ties a range or unit to the field it describes.
TEST(PoolConfigOptions, FieldOptions) {
  struct Case {
    const char* type;
    const char* field;
    std::vector<std::string> options;  // without the help text
  };
  // A special value may lie outside the range given next to it: graceful_disable_timeout has the
  // range 1-7200 and names 0 and -1 separately, so reading range alone would reject both. Spaces
  // inside values are kept as written in the schema, so lists with and without a space after the
  // comma are different texts. Pool.autoscale_networks has an empty list although it has a help
  // text, since help is not among the strings compared.
  const std::vector<Case> cases = {
      {"DiscoveredNetwork", "network_uuid", {"hyperlink_to=Network"}},
      {"Server", "port", {"range=1-65535", "special_values={ 0: 'use backend port in pool' }"}},
      {"Server", "vm_uuid", {"f_nodiff=true", "hyperlink_to=VIMgrVMRuntime"}},
      {"Server", "discovered_network_uuid", {"deprecated_in=17.1.1", "hyperlink_to=Network"}},
      {"Server", "location", {"f_immutable=true", "introduced_in=17.1.1"}},
      {"FailActionBackupPool", "backup_pool_uuid", {"refers_to=Pool"}},
      {"FailAction", "backup_pool", {"deprecated_in=18.1.2"}},
      {"HTTPReselectRespCode", "codes", {"range=400-599"}},
      {"HTTPServerReselect",
       "retry_timeout",
       {"introduced_in=18.1.5", "range=0-3600000", "units=MILLISECONDS"}},
      {"Pool",
       "graceful_disable_timeout",
       {"range=1-7200", "special_values={ 0 : 'Immediate', -1 : 'Infinite' }", "units=MIN"}},
      {"Pool", "health_monitor_uuids", {"max_elements=50", "refers_to=HealthMonitor"}},
      {"Pool", "servers", {"f_create_heat_resource=true", "max_elements=5000"}},
      {"Pool",
       "capacity_estimation_ttfb_thresh",
       {"range=1-5000", "special_values={ 0 : 'Automatic' }", "units=MILLISECONDS"}},
      {"Pool", "vrf_uuid", {"f_immutable=true", "weak_refers_to=VrfContext"}},
      {"Pool", "ipaddrgroup_uuid", {"hyperlink_to=IpAddrGroup"}},
      {"Pool", "fewest_tasks_feedback_delay", {"range=1-300", "units=SEC"}},
      {"Pool", "created_by", {"f_immutable=true"}},
      {"Pool", "gslb_sp_enabled", {"f_readonly=true", "introduced_in=17.2.1"}},
      {"Pool", "lookup_server_by_name", {"introduced_in=17.1.11,17.2.4"}},
      {"Pool", "analytics_profile_uuid", {"introduced_in=18.1.4", "refers_to=AnalyticsProfile"}},
      {"Pool", "service_metadata", {"introduced_in=17.2.14,18.1.5"}},
      {"Pool", "tenant_uuid", {"belongs_to=Tenant"}},
      {"Pool", "cloud_uuid", {"belongs_to=Cloud", "f_immutable=true"}},
      {"Pool", "autoscale_networks", {}},
      {"PoolX509Certificate", "pem_cert", {"f_stdin=true"}},
      {"PoolGroup", "deployment_policy_uuid", {"disp_hyperlink_to=PoolGroupDeploymentPolicy"}},
      {"PoolGroup", "implicit_priority_labels", {"introduced_in=17.1.9,17.2.3"}},
      {"PoolGroupMember",
       "ratio",
       {"range=1-1000", "special_values={ 0 : 'Do not select this pool for new connections' }"}},
      {"PoolGroupDeploymentPolicy", "target_test_traffic_ratio", {"range=1-100", "units=RATIO"}},
      {"PoolGroupDeploymentPolicy",
       "webhook_uuid",
       {"disp_hyperlink_to=Webhook", "introduced_in=17.1.1"}},
      {"PGDeploymentRule", "metric_id", {}},
      {"PGDeploymentRule", "operator", {}},
      {"PoolDeploymentUpdateInfo", "evaluation_duration", {"units=SEC"}},
      {"PoolDeploymentFailureInfo", "curr_in_service_pool_name", {"disp_hyperlink_to=Pool"}},
      {"HealthMonitor", "uuid", {"f_aci_skip=true"}},
      {"HealthMonitor", "type", {"f_immutable=true"}},
      {"HealthMonitor",
       "monitor_port",
       {"f_immutable=true", "range=1-65535", "special_values={ 0 : 'Use server port'}"}},
      {"HealthMonitor", "sip_monitor", {"introduced_in=17.2.8, 18.1.3"}},
      {"HealthMonitor", "tenant_uuid", {"belongs_to=Tenant", "f_aci_skip=true"}},
      {"HealthMonitorTcp", "tcp_request", {"f_skip_input_check=true", "string_length=1024"}},
      {"HealthMonitorSSLAttributes",
       "ssl_profile_uuid",
       {"f_mandatory=true", "introduced_in=17.1.1", "refers_to=SSLProfile"}},
      {"HealthMonitorHttp", "http_response_code", {"min_elements=1"}},
      {"HealthMonitorHttp", "maintenance_code", {"max_elements=4", "range=101-599"}},
      {"HealthMonitorSIP", "sip_monitor_transport", {"introduced_in=18.1.5, 17.2.14"}},
      {"HealthMonitorExternal", "command_code", {"f_skip_input_check=true", "f_stdin=true"}},
      {"HealthMonitorDNS", "response_string", {"string_length=64"}},
      {"Webhook", "tenant_uuid", {"belongs_to=Tenant", "f_aci_skip=true", "introduced_in=17.1.1"}},
      {"ServerAutoScalePolicy", "scaleout_alertconfig_uuids", {"hyperlink_to=AlertConfig"}},
      {"ServerAutoScalePolicy", "scalein_cooldown", {"units=SEC"}},
      {"AutoScaleLaunchConfig", "use_external_asg", {"introduced_in=17.2.3"}},
      {"AutoScaleOpenStackSettings", "heat_scale_down_url", {"introduced_in=17.1.1"}},
      {"ServerAutoScaleOutInfo", "alertconfig_uuid", {"disp_hyperlink_to=AlertConfig"}},
      {"ServerAutoScaleOutCompleteInfo", "launch_config_uuid", {"hyperlink_to=auto"}},
      {"AutoScaleState", "obj_uuid", {"disp_hyperlink_to=auto"}},
      {"AutoScaleState", "autoscale_policy_uuid", {"disp_hyperlink_to=ServerAutoScalePolicy"}},
      {"ServerScaleInTrigger", "pool_uuid", {"disp_hyperlink_to=Pool"}},
  };
  for (const Case& c : cases) {
    // CustomOptions leaves out f_description, the help text of a field, whereas for enum values it
    // returns e_description and the caller has to strip it. HelpTextPresence covers what is left
    // out here.
    EXPECT_EQ(CustomOptions(FieldOf(c.type, c.field)->options()), c.options)
        << c.type << "." << c.field;
  }
}

// The per-type defaults keep their exact spacing and trailing text; the
// failed_checks list has no SIP entry.
TEST(PoolConfigOptions, HealthMonitorSpecialDefaults) {
  // These texts are options and have no effect on the getters. For a PING monitor the text says 5,
  // but an unset send_interval still reads the field's declared default of 10; code that wants the
  // per-type value must parse the text itself. None of the four lists has an entry for
  // HEALTH_MONITOR_GSLB.
  const Descriptor* d = HealthMonitor::descriptor();
  EXPECT_EQ(d->FindFieldByName("send_interval")->options().GetExtension(special_default),
            "type:HEALTH_MONITOR_PING     = 5, type:HEALTH_MONITOR_TCP      = 10, "
            "type:HEALTH_MONITOR_HTTP     = 10, type:HEALTH_MONITOR_HTTPS    = 15, "
            "type:HEALTH_MONITOR_EXTERNAL = 15, type:HEALTH_MONITOR_UDP      = 5, "
            "type:HEALTH_MONITOR_DNS      = 5, type:HEALTH_MONITOR_SIP      = 5, ");
  // Read together with the list above, the timeout of each listed type is shorter than its send
  // interval, for example 2 against 5 for PING and 4 against 15 for HTTPS. A change to one list
  // should be checked against the other.
  EXPECT_EQ(d->FindFieldByName("receive_timeout")->options().GetExtension(special_default),
            "type:HEALTH_MONITOR_PING     = 2, type:HEALTH_MONITOR_TCP      = 4, "
            "type:HEALTH_MONITOR_HTTP     = 4, type:HEALTH_MONITOR_HTTPS    = 4, "
            "type:HEALTH_MONITOR_EXTERNAL = 4, type:HEALTH_MONITOR_UDP      = 2, "
            "type:HEALTH_MONITOR_DNS      = 2, type:HEALTH_MONITOR_SIP      = 2, ");
  // This list ends with a bare comma, while the other three end with a comma and a space. A parser
  // that splits on commas meets an empty or blank last piece in all four.
  EXPECT_EQ(d->FindFieldByName("successful_checks")->options().GetExtension(special_default),
            "type:HEALTH_MONITOR_PING     = 2, type:HEALTH_MONITOR_TCP      = 2, "
            "type:HEALTH_MONITOR_HTTP     = 2, type:HEALTH_MONITOR_HTTPS    = 2, "
            "type:HEALTH_MONITOR_EXTERNAL = 2, type:HEALTH_MONITOR_UDP      = 2, "
            "type:HEALTH_MONITOR_DNS      = 2, type:HEALTH_MONITOR_SIP      = 2,");
  // The names are padded one column wider here than in the other lists, so a reader of these texts
  // has to trim spaces and cannot rely on fixed positions.
  EXPECT_EQ(d->FindFieldByName("failed_checks")->options().GetExtension(special_default),
            "type:HEALTH_MONITOR_PING      = 2, type:HEALTH_MONITOR_TCP       = 2, "
            "type:HEALTH_MONITOR_HTTP      = 2, type:HEALTH_MONITOR_HTTPS     = 2, "
            "type:HEALTH_MONITOR_EXTERNAL  = 2, type:HEALTH_MONITOR_UDP       = 2, "
            "type:HEALTH_MONITOR_DNS       = 2, ");
  // special_default plus two further custom options. The help text of send_interval does not add
  // to the count because CustomOptions skips it.
  EXPECT_EQ(CustomOptions(d->FindFieldByName("send_interval")->options()).size(), 3u);
}

// Which fields carry a help text: none in the server state records, the
// redirect and local-response parameters and the key-value pair; in the
// autoscale records only the pool references, the trigger and parameter
// server lists and reasons, and ServerId.external_uuid.
TEST(PoolConfigOptions, HelpTextPresence) {
  // Every field of these types must be without help, so adding a description to a single one of
  // them fails the test by the field's full name.
  for (const char* type :
       {"PoolServerState", "ServerUpdateReq", "ServerState", "ServerStateUpdateInfo",
        "FailActionHTTPRedirect", "FailActionHTTPLocalResponse", "AutoScaleKVData"}) {
    const Descriptor* d = Type(type);
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_FALSE(HasHelp(d->field(i))) << d->field(i)->full_name();
  }
  // The entries have the form message.field with no package prefix, matching full_name() in these
  // files. The set is exact for the messages visited below.
  const std::set<std::string> helped = {"ServerAutoScaleOutInfo.pool_uuid",
                                        "ServerAutoScaleInInfo.pool_uuid",
                                        "ServerAutoScaleOutCompleteInfo.pool_uuid",
                                        "ServerAutoScaleInCompleteInfo.pool_uuid",
                                        "ServerAutoScaleFailedInfo.pool_uuid",
                                        "ServerScaleOutTrigger.pool_uuid",
                                        "ServerScaleInTrigger.pool_uuid",
                                        "ServerScaleInTrigger.servers",
                                        "ServerId.external_uuid",
                                        "ServerScaleOutParams.reason",
                                        "ServerScaleInParams.reason",
                                        "ServerScaleInParams.servers"};
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("server_autoscale.proto");
  // Needed before the loop dereferences the file descriptor; the assertion ends the test when the
  // file is not found.
  ASSERT_NE(file, nullptr);
  std::set<std::string> got;
  // Index 5 is ServerAutoScaleOutInfo. The five messages before it, from AutoScaleKVData to
  // ServerAutoScalePolicy, are configuration and are skipped. A message inserted ahead of them
  // would shift the start and bring ServerAutoScalePolicy, whose fields all have help, into the
  // result.
  for (int m = 5; m < file->message_type_count(); ++m) {
    const Descriptor* d = file->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      if (HasHelp(d->field(i))) got.insert(d->field(i)->full_name());
    }
  }
  // Comparing the complete sets catches both directions: a help text that disappeared and one that
  // was added to a field not listed.
  EXPECT_EQ(got, helped);

  // Elsewhere every field has one; these keep the wording other records quote.
  for (const char* type :
       {"Pool", "HealthMonitor", "ServerAutoScalePolicy", "Webhook", "PoolGroup"}) {
    // For these five types the rule is reversed, so a new field without a description fails as
    // soon as it is declared.
    const Descriptor* d = Type(type);
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_TRUE(HasHelp(d->field(i))) << d->field(i)->full_name();
  }
  // The wording is compared exactly, including double spaces and spelling, so an edit to one of
  // these three descriptions in the schema has to be repeated here.
  EXPECT_EQ(FieldOf("Pool", "analytics_policy")->options().GetExtension(f_description),
            "Determines analytics settings for the pool.");
  EXPECT_EQ(FieldOf("Pool", "lb_algorithm_core_nonaffinity")->options().GetExtension(f_description),
            "Degree of non-affinity for core afffinity based server selection.");
  // The adjacent literals join into one string without a separator, so each piece has to bring its
  // own spaces. The text has two spaces after "servers.", split from the next sentence only by the
  // line break in this source.
  EXPECT_EQ(FieldOf("Pool", "placement_networks")->options().GetExtension(f_description),
            "Manually select the networks and subnets used to provide reachability to the pool's "
            "servers.  "
            "Specify the Subnet using the following syntax: 10-1-1-0/24. Use static routes in VRF "
            "configuration "
            "when pool servers are not directly connected butroutable from the service engine.");
}

}  // namespace
