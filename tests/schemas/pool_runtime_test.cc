// Pool runtime schemas (health_monitor_runtime, pool_runtime,
// webhook_callback): file frames and declaration order, the failure-code
// enum, declared and effective defaults, worked encodings, unknown enum
// numbers and packed input, required-field rules through nesting, and the
// option values that stand out.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "health_monitor_runtime.pb.h"
#include "log_common.pb.h"
#include "options.pb.h"
#include "pool_runtime.pb.h"
#include "webhook_callback.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Every custom option set on a descriptor, as "name=value" in number order.
std::vector<std::string> CustomOptions(const Message& opts) {
  // The qualified call is needed: inside this namespace the unqualified name finds only this
  // one-argument wrapper, which hides the shared helper. Call sites below pass just the options
  // message, so they all get the same two flags.
  return kuv::testing::schema::CustomOptions(opts, {.with_help = true, .number_order = true});
}

// --------------------------------------------------------------------------
// File frames

TEST(PoolRuntimeSchemaFiles, ImportsAndDeclarationOrder) {
  // Each row gives a file, its imports, its messages and its enums, in declaration order. The
  // empty last list says that pool_runtime.proto and webhook_callback.proto declare no top-level
  // enum, while health_monitor_runtime.proto declares just SHMFailure.
  const std::vector<FileFrame> frames = {
      {"health_monitor_runtime.proto",
       {"common.proto", "options.proto", "health_monitor.proto", "log_common.proto"},
       {"ServerHealthMonitorCounter", "ServerHealthMonitorRuntime", "ServerHMStatRuntime",
        "HealthMonitorRuntime", "HealthMonitorStatRuntime", "LcEntry", "LeastConnectionStat",
        "WrrEntry", "WrrStat", "RepeatedUints", "RepeatedSrvIdxWeight", "RepeatedSrvIdxWeights",
        "LbServer", "CoreAffinityStat", "NsStat", "AlgoStatRuntime"},
       {"SHMFailure"}},
      {"pool_runtime.proto",
       {"common.proto", "options.proto", "health_monitor_runtime.proto", "metrics_stats.proto"},
       {"ServerHealthMonitor", "SHMSummary", "ServerRuntimeSummary", "PoolRuntimeSummary",
        "ConnpoolStatsBase", "PoolStats", "CapestData", "ServerRuntimeDetail", "PoolRuntimeDetail",
        "PoolRuntime", "SePoolRuntimeSummary", "PoolStateDBCacheSummary", "ServerConfig",
        "SeServerRuntimeSummary", "ServerStateDBCacheSummary", "SeTimestampInfo"},
       {}},
      {"webhook_callback.proto",
       {"options.proto", "pool.proto", "pool_runtime.proto"},
       {"PGMemberDeploymentEvaluation", "PGWebhookCallbackResponseData", "PGWebhookMemberData",
        "WebhookCallbackResponse", "PGWebhookCallbackRequestData", "WebhookCallbackRequest"},
       {}},
  };
  for (const FileFrame& frame : frames) {
    ExpectFileFrame(frame, {.proto2 = true, .no_oneofs = true});
    SCOPED_TRACE(frame.file);
    const FileDescriptor* file = File(frame.file);
    // A fatal assertion, because the loop below dereferences the descriptor. It ends the whole
    // test, so the frames after a missing file are not looked at.
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      // Custom options belong on fields in these files, not on messages. OptionCensus counts field
      // options only, so an option put on a message would show up here and not there.
      EXPECT_TRUE(CustomOptions(d->options()).empty()) << d->name() << " has message options";
      // Declaration order is number order everywhere except in PoolStats.
      if (d->name() != "PoolStats") {
        // Sorting would also let equal neighbours pass, but field numbers are unique within a
        // message, so this amounts to strictly ascending. Gaps are allowed here and are pinned in
        // the next test.
        std::vector<int> numbers = DeclaredNumbers(d);
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
      }
    }
  }
}

TEST(PoolRuntimeSchemaFiles, FieldNumbersWithGapsAndOrder) {
  // The expected order is 1 to 35, then 57 and 58, then 36 to 56. That makes 58 numbers with no
  // hole between 1 and 58; only the place of 57 and 58 is unusual.
  std::vector<int> pool_stats;
  for (int n = 1; n <= 35; ++n) pool_stats.push_back(n);
  pool_stats.push_back(57);
  pool_stats.push_back(58);
  for (int n = 36; n <= 56; ++n) pool_stats.push_back(n);
  // Apart from PoolStats, each row has one hole: 2 in PoolRuntimeSummary, 3 in
  // ServerHealthMonitor, 4 in ServerRuntimeDetail and in ServerStateDBCacheSummary, 3 in
  // PGWebhookCallbackResponseData. A hole must stay a hole, since data carrying that number is
  // expected to survive as an unknown field; ParseAndRewrite feeds several of these numbers in.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"PoolStats", pool_stats},
      {"PoolRuntimeSummary", {1, 3, 4, 5, 6, 7}},
      {"ServerHealthMonitor", {1, 2, 4, 5, 6, 7}},
      {"ServerRuntimeDetail", {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"ServerStateDBCacheSummary", {1, 2, 3, 5, 6, 7, 8, 9, 10}},
      {"PGWebhookCallbackResponseData", {1, 2, 4}},
  };
  for (const auto& [type, numbers] : cases) {
    // Vectors compare element by element, so a field that is moved, added, dropped or renumbered
    // fails even if the set of the other numbers is unchanged.
    EXPECT_EQ(DeclaredNumbers(Type(type)), numbers) << type;
  }
  // Signed and unsigned ports differ between neighbouring messages.
  EXPECT_EQ(FieldOf("ServerHMStatRuntime", "port")->type(), FieldDescriptor::TYPE_INT32);
  // Both types are varints and agree on ordinary ports, but not on negative ones: an int32 of -1
  // is sign-extended and takes ten bytes, as the port: -1 row in WorkedEncodings shows, while a
  // uint32 never needs more than five.
  EXPECT_EQ(FieldOf("ServerHealthMonitorRuntime", "port")->type(), FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(FieldOf("ServerRuntimeDetail", "capest_scale_hist")->type(),
            FieldDescriptor::TYPE_FLOAT);
  // Unpacked is the proto2 default for repeated numbers. It fixes what is written, one tag for
  // each element, while the parser takes both forms. Switching a field to packed would change the
  // bytes expected in WorkedEncodings and ParseAndRewrite.
  EXPECT_FALSE(FieldOf("ServerRuntimeDetail", "capest_scale_hist")->is_packed());
  EXPECT_FALSE(FieldOf("CoreAffinityStat", "compact_core_nums")->is_packed());
  EXPECT_FALSE(FieldOf("RepeatedUints", "vals")->is_packed());
}

// --------------------------------------------------------------------------
// SHMFailure

TEST(PoolRuntimeSchemaEnums, ShmFailureRangeAndTexts) {
  const EnumDescriptor* e = SHMFailure_descriptor();
  ASSERT_EQ(e->value_count(), 27);
  for (int i = 0; i < e->value_count(); ++i) {
    // Values run from 1 to 27 without holes or aliases, so index i holds number i + 1. There is no
    // value 0, which is why an unset field of this type cannot read as a neutral zero.
    EXPECT_EQ(e->value(i)->number(), i + 1) << e->value(i)->name();
    EXPECT_TRUE(e->value(i)->options().HasExtension(e_description)) << e->value(i)->name();
  }
  // Probes just outside both ends, 0 and 28, then numbers further off. Validity matters beyond
  // this call: a proto2 parser sets an enum field only for a declared number and keeps other
  // numbers as unknown fields.
  for (int n : {0, 28, -1, 100}) EXPECT_FALSE(SHMFailure_IsValid(n)) << n;
  for (int n : {1, 14, 27}) EXPECT_TRUE(SHMFailure_IsValid(n)) << n;

  const std::vector<std::pair<SHMFailure, const char*>> texts = {
      {ARP_UNRESOLVED, "Unable to resolve ARP for server."},
      {CONNECTION_TIMEOUT, "Connections timed out."},
      {PORT_UNREACHABLE, "Server Port Unreachable."},
      {CHUNKED_RESPONSE_PAYLOAD_NOT_FOUND,
       "Server sent chunked data greater than 2K bytes, response data not found in the 2K "
       "bytes."},
      {GSLB_POOL_MEMBER_STATE_UNKNOWN, "GSLB pool member service in the remote site is not up."},
  };
  for (const auto& [value, text] : texts) {
    // The lookup returns null for an undeclared number, but the keys here are generated constants
    // of the same enum, so each has a descriptor to read the text from.
    EXPECT_EQ(e->FindValueByNumber(value)->options().GetExtension(e_description), text)
        << SHMFailure_Name(value);
  }
  EXPECT_EQ(SHMFailure_Name(MAINTENANCE_PAYLOAD_CONTENT_MATCH),
            "MAINTENANCE_PAYLOAD_CONTENT_MATCH");
  // Pins one name to its number near the end of the range. The loop above checks that the numbers
  // are contiguous but not which name holds which number, so two swapped names would pass there.
  EXPECT_EQ(static_cast<int>(GSLB_POOL_MEMBER_DISABLED), 26);
}

// --------------------------------------------------------------------------
// Defaults

TEST(PoolRuntimeSchemaDefaults, DeclaredDefaults) {
  struct Case {
    const char* type;
    const char* field;
    // Default written as text: an enum by its value name, a bool as true or false. A dash stands
    // for a field that declares no default, which is not the same as declaring the type's own zero
    // value.
    const char* declared;
  };
  // Fourteen rows name a declared default and five have a dash. The fourteen are the full set for
  // pool_runtime.proto and must match the count checked below, so a new default in the schema
  // needs both a row here and a higher count.
  const std::vector<Case> cases = {
      {"ServerRuntimeSummary", "is_standby", "false"},
      {"ServerRuntimeSummary", "is_local", "true"},
      {"PoolRuntimeSummary", "percent_servers_up_total", "0"},
      {"PoolRuntimeSummary", "percent_servers_up_enabled", "0"},
      {"PoolStateDBCacheSummary", "last_state", "OPER_DISABLED"},
      {"PoolStateDBCacheSummary", "is_invalid", "false"},
      {"PoolStateDBCacheSummary", "is_init", "false"},
      {"PoolStateDBCacheSummary", "num_events", "0"},
      {"PoolStateDBCacheSummary", "num_old_events", "0"},
      {"PoolStateDBCacheSummary", "num_se_requested", "-"},
      {"ServerConfig", "last_state", "OPER_UNAVAIL"},
      {"ServerConfig", "timer_exists", "false"},
      {"ServerConfig", "def_port", "-"},
      {"ServerStateDBCacheSummary", "is_invalid", "false"},
      {"ServerStateDBCacheSummary", "num_events", "0"},
      {"ServerStateDBCacheSummary", "num_old_events", "0"},
      {"ServerStateDBCacheSummary", "num_se_requested", "-"},
      {"ServerHealthMonitor", "state", "-"},
      {"ServerHealthMonitor", "failure_code", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaredDefault(FieldOf(c.type, c.field)), c.declared) << c.type << "." << c.field;
  }
  // Those are all: the other two files declare none.
  const std::vector<std::pair<const char*, int>> per_file = {{"health_monitor_runtime.proto", 0},
                                                             {"pool_runtime.proto", 14},
                                                             {"webhook_callback.proto", 0}};
  for (const auto& [name, expected] : per_file) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    int declared = 0;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      // The flag is true only for a default spelled out in the schema, so is_standby counts
      // although its false equals the implicit value. Each bool adds 0 or 1 to the sum.
      for (int i = 0; i < d->field_count(); ++i) declared += d->field(i)->has_default_value();
    }
    EXPECT_EQ(declared, expected) << name;
  }
}

TEST(PoolRuntimeSchemaDefaults, UnsetFieldsRead) {
  // Enums without value 0 read their first declared value.
  ServerHealthMonitorCounter counter;
  // ARP_UNRESOLVED is number 1, so an unset type looks just like a real ARP failure. Only
  // has_type() tells the two apart.
  EXPECT_EQ(counter.type(), ARP_UNRESOLVED);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(counter.has_type());
  // Both type and count are required, and reading them through their getters does not set them.
  EXPECT_FALSE(counter.IsInitialized());

  ServerHealthMonitorRuntime shm;
  EXPECT_EQ(shm.health_monitor_type(), HEALTH_MONITOR_PING);
  EXPECT_EQ(shm.ssl_error_code(), ADF_CLIENT_CONN_SETUP_REFUSED);
  // The first declared value here is numbered 100, so an unset error code reads as 100 and not 0.
  // Code that tests for a non-zero number would take it for a real error; has_ssl_error_code() is
  // the test that works.
  EXPECT_EQ(static_cast<int>(shm.ssl_error_code()), 100);
  EXPECT_FALSE(shm.has_ssl_error_code());

  ServerHealthMonitor hm;
  // An unset state reads as OPER_UP, because that is the enum's first value and the field declares
  // no default. Callers must check has_state() before trusting an "up" reading.
  EXPECT_EQ(hm.state(), OPER_UP);
  EXPECT_EQ(hm.failure_code(), ARP_UNRESOLVED);
  EXPECT_EQ(hm.ByteSizeLong(), 0u);

  ServerRuntimeSummary summary;
  // The declared default answers true although nothing is set. The size of 0 below shows that
  // defaults are never written: the reader supplies them from its own schema, so changing one
  // changes the meaning of data already stored.
  EXPECT_TRUE(summary.is_local());
  EXPECT_FALSE(summary.is_standby());
  EXPECT_EQ(summary.ByteSizeLong(), 0u);

  PoolStateDBCacheSummary cache;
  EXPECT_EQ(cache.last_state(), OPER_DISABLED);
  EXPECT_EQ(cache.ByteSizeLong(), 0u);
  // Both setters use a value other than the default, so that the checks after Clear() can tell a
  // reset from a value left in place. Clear() goes back to the declared default and drops
  // presence; it does not go to zero.
  cache.set_last_state(OPER_UP);
  cache.set_is_init(true);
  cache.Clear();
  EXPECT_EQ(cache.last_state(), OPER_DISABLED);
  EXPECT_FALSE(cache.has_last_state());
  EXPECT_FALSE(cache.is_init());

  ServerConfig server;
  EXPECT_EQ(server.last_state(), OPER_UNAVAIL);
  // Number 25 is neither zero nor the enum's first value, so this reading can only come from the
  // default declared on the field.
  EXPECT_EQ(static_cast<int>(server.last_state()), 25);
  server.set_last_state(OPER_UP);
  server.Clear();
  EXPECT_EQ(server.last_state(), OPER_UNAVAIL);

  // Through an absent record the default instance answers.
  AlgoStatRuntime algo;
  // The const getter on an absent submessage returns the shared default instance and creates
  // nothing, as the has_ca_stats() check after it confirms.
  EXPECT_EQ(algo.ca_stats().servers_size(), 0);
  EXPECT_FALSE(algo.has_ca_stats());
  // Unlike the getter, the mutable accessor creates the submessage even when its result is
  // ignored. The record is then present but empty and goes out as tag 22 (field 4,
  // length-delimited) and length 00.
  algo.mutable_ca_stats();
  EXPECT_EQ(Wire(algo), "22 00");
}

// --------------------------------------------------------------------------
// Encodings

TEST(PoolRuntimeSchemaWire, WorkedEncodings) {
  // Rows give a type, its text form and its bytes in hex. A tag is the field number times 8 plus
  // the wire type: in WrrEntry, 18 is field 3 as a varint and 50 is port 80. Values set to zero
  // are still written, as in LcEntry, because proto2 tracks presence; an empty NsStat gives no
  // bytes. Tags from field 16 up take two bytes: field 35 is 280, written 98 02. Floats are four
  // little-endian bytes, so 0.5 is 00 00 00 3F.
  const std::vector<EncodingCase> cases = {
      {"LcEntry", "port: 0 weight: 0 num_open_connections: 0 index: 0 max_queue_length: 0",
       "10 00 18 00 20 00 28 00 30 00"},
      {"WrrEntry", "index: 1 port: 80 weight: 1", "08 01 18 50 20 01"},
      {"NsStat", "num_servers: 0", "08 00"},
      {"NsStat", "", ""},
      {"RepeatedUints", "vals: 1 vals: 300", "08 01 08 AC 02"},
      {"CoreAffinityStat", "compact_core_nums: 3", "40 03"},
      {"ServerRuntimeDetail", "capest_scale_hist: 0.5 capest_scale_hist: 2.0",
       "6D 00 00 00 3F 6D 00 00 00 40"},
      {"ServerRuntimeDetail",
       "capest_rand_max_conn_hist: 3 capest_rand_max_conn_hist: 1 capest_rand_max_conn_hist: 2",
       "70 03 70 01 70 02"},
      {"ServerRuntimeDetail", "vs_uuid: \"a\"", "82 01 01 61"},
      // 57 is declared after 35, but the wire goes by number.
      {"PoolStats",
       "lb_fail_cookie_key_not_found: 1 lb_fail_cookie_decode_failed: 1 "
       "ssl_ver_ssl30: 1",
       "98 02 01 A0 02 01 C8 03 01"},
      {"PoolStats", "pool_load: -1", "38 FF FF FF FF FF FF FF FF FF 01"},
      {"ServerHMStatRuntime", "port: -1", "40 FF FF FF FF FF FF FF FF FF 01"},
      {"ServerHealthMonitorRuntime", "state: -1", "38 FF FF FF FF FF FF FF FF FF 01"},
      {"ServerRuntimeSummary", "is_local: true", "48 01"},
      {"PoolStateDBCacheSummary", "last_state: OPER_DISABLED", "28 05"},
      {"PoolRuntimeDetail", "pool_stats {}", "12 00"},
      {"WebhookCallbackResponse", "status_code: 0", "10 00"},
      {"WebhookCallbackResponse", "", ""},
  };
  ExpectEncodings(cases);
}

// Input parsed partially, then written again: unknown enum numbers, undeclared
// numbers, wrong wire types and packed runs.
struct Reparse {
  const char* type;
  const char* input;
  // Expected bytes after a lenient parse and a fresh write. Known fields come first in number
  // order, then unknown ones, so this often differs from the input.
  const char* rewritten;
  // Whether the strict parse accepts the input, which also needs every required field to be set. A
  // false here does not mean malformed bytes, since all rows pass the lenient parse.
  bool full_parse;
};

TEST(PoolRuntimeSchemaWire, ParseAndRewrite) {
  // Take 08 01 0A 01 05 08 07: a single 1, a packed run of one byte holding 5, then a single 7.
  // The list becomes 1, 5, 7 and each is written with its own tag 08. For enums, 1B (27) is the
  // last declared failure code and is kept in place, while 1C (28) moves behind the count as
  // unknown. That leaves the required type unset, so the strict parse fails.
  const std::vector<Reparse> cases = {
      // Packed and mixed runs of repeated numbers append in wire order.
      {"RepeatedUints", "0A 03 01 AC 02", "08 01 08 AC 02", true},
      {"RepeatedUints", "08 01 0A 01 05 08 07", "08 01 08 05 08 07", true},
      {"CoreAffinityStat", "42 01 03", "40 03", true},
      {"ServerRuntimeDetail", "6A 08 00 00 00 3F 00 00 00 40", "6D 00 00 00 3F 6D 00 00 00 40",
       false},
      // Undeclared numbers go after the known fields.
      {"CoreAffinityStat", "50 01 08 02", "08 02 50 01", true},
      {"PoolRuntimeSummary", "12 00 30 01", "30 01 12 00", false},
      {"ServerRuntimeDetail", "20 05 82 01 01 61", "82 01 01 61 20 05", false},
      {"ServerStateDBCacheSummary", "0A 01 70 10 01 22 00 50 01", "0A 01 70 10 01 50 01 22 00",
       true},
      {"PGWebhookCallbackResponseData", "1A 00 22 00", "22 00 1A 00", true},
      // Enum numbers the enum does not declare.
      {"ServerHealthMonitor", "0A 01 61 10 00 30 00 3A 01 72", "0A 01 61 10 00 3A 01 72 30 00",
       true},
      {"ServerHealthMonitor", "0A 01 61 10 63", "0A 01 61 10 63", false},
      {"ServerHealthMonitorCounter", "08 00 10 01", "10 01 08 00", false},
      {"ServerHealthMonitorCounter", "08 1C 10 01", "10 01 08 1C", false},
      {"ServerHealthMonitorCounter", "08 01 10 01", "08 01 10 01", true},
      {"ServerHealthMonitorCounter", "08 1B 10 01", "08 1B 10 01", true},
      {"ServerHealthMonitorRuntime", "18 01 38 00 40 00 48 00 E8 01 63",
       "18 01 38 00 40 00 48 00 E8 01 63", true},
      {"PoolStateDBCacheSummary", "0A 01 70 10 01 28 14 30 01", "0A 01 70 10 01 30 01 28 14", true},
      {"ServerConfig", "0A 04 0A 00 10 00 10 01 18 01 30 11", "0A 04 0A 00 10 00 10 01 18 01 30 11",
       true},
      // A wrong wire type for a declared number is kept aside, not taken.
      {"LcEntry", "12 00", "12 00", false},
      // Bools read any non-zero varint as true and write 1.
      {"ServerRuntimeSummary", "38 02", "38 01", false},
  };
  for (const Reparse& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.input);
    std::unique_ptr<Message> partial = New(c.type);
    // Unknown numbers, undeclared enum values and missing required fields do not fail a lenient
    // parse, so this must hold for all rows, including those with full_parse false.
    ASSERT_TRUE(partial->ParsePartialFromString(Unhex(c.input)));
    EXPECT_EQ(Wire(*partial), c.rewritten);
    // A second, fresh message keeps the strict result apart from the lenient one. The same bytes
    // go in, so a differing answer comes down to required fields.
    std::unique_ptr<Message> full = New(c.type);
    EXPECT_EQ(full->ParseFromString(Unhex(c.input)), c.full_parse);
  }

  // What the rewritten cases read.
  RepeatedUints uints;
  ASSERT_TRUE(uints.ParseFromString(Unhex("08 01 0A 01 05 08 07")));
  // Values from the packed run land between the single ones, in the order they arrived, and are
  // not grouped by form.
  EXPECT_THAT(uints.vals(), ElementsAre(1u, 5u, 7u));

  ServerHealthMonitor hm;
  ASSERT_TRUE(hm.ParsePartialFromString(Unhex("0A 01 61 10 63")));
  // State number 63 hex, 99, is undeclared, so the field stays unset and the getter falls back to
  // OPER_UP. A status this schema does not know therefore reads as up unless presence is checked.
  EXPECT_FALSE(hm.has_state());
  EXPECT_EQ(hm.state(), OPER_UP);
  SHMSummary shm_summary;
  *shm_summary.add_health_monitor() = hm;
  // Copying the record does not repair it: its state is still unset, and the check goes down into
  // list elements, so one incomplete entry makes the whole summary incomplete.
  EXPECT_FALSE(shm_summary.IsInitialized());

  ServerHealthMonitorRuntime shm;
  // The last three bytes are field 29 with the undeclared value 99. That field is optional, so the
  // strict parse succeeds, unlike the required state above; the code just reads as unset.
  ASSERT_TRUE(shm.ParseFromString(Unhex("18 01 38 00 40 00 48 00 E8 01 63")));
  EXPECT_FALSE(shm.has_ssl_error_code());
  EXPECT_EQ(shm.ssl_error_code(), ADF_CLIENT_CONN_SETUP_REFUSED);

  PoolStateDBCacheSummary cache;
  ASSERT_TRUE(cache.ParseFromString(Unhex("0A 01 70 10 01 28 14")));
  EXPECT_FALSE(cache.has_last_state());
  // Number 14 hex, 20, is undeclared for last_state. The fallback is the default declared on the
  // field, OPER_DISABLED, and not the enum's first value as with ServerHealthMonitor.
  EXPECT_EQ(cache.last_state(), OPER_DISABLED);

  ServerRuntimeDetail detail;
  ASSERT_TRUE(detail.ParsePartialFromString(Unhex("6A 08 00 00 00 3F 00 00 00 40")));
  // The packed run is 8 bytes long, which makes two floats of four bytes each.
  EXPECT_THAT(detail.capest_scale_hist(), ElementsAre(0.5f, 2.0f));
  // A packed float run whose length is no multiple of four is malformed.
  EXPECT_FALSE(detail.ParsePartialFromString(Unhex("6A 07 00 00 00 3F 00 00 00")));
}

// --------------------------------------------------------------------------
// Required fields

TEST(PoolRuntimeSchemaInit, RequiredFieldsThroughNesting) {
  // A complete ServerHealthMonitorRuntime to build on. The zeros are spelled out because a
  // required field must be present, whatever its value; leaving out fall_count or state makes the
  // record incomplete.
  const char* kShm =
      "health_monitor_type: HEALTH_MONITOR_PING state: 0 rise_count: 0 fall_count: 0";
  // A std::string copy, since two character literals cannot be joined with +. Rows append one more
  // submessage to it, so that this addition alone decides the result.
  const std::string shm(kShm);
  // The last member says whether all required fields are set. An absent submessage costs nothing,
  // but one that is present must itself be complete, at any depth. For example, last_changed_time
  // with secs alone fails PoolRuntime, and adding usecs: 0 mends it. Similar types can differ:
  // PoolRuntimeSummary needs oper_status, while PoolRuntimeDetail is complete without it. New
  // required fields in a nested type can turn rows of its parents false.
  const std::vector<InitCase> cases = {
      {"ServerHealthMonitorCounter", "type: ARP_UNRESOLVED count: 0", true},
      {"ServerHealthMonitorCounter", "count: 3", false},
      {"ServerHealthMonitorRuntime", kShm, true},
      {"ServerHealthMonitorRuntime",
       "health_monitor_type: HEALTH_MONITOR_PING state: 0 rise_count: 0", false},
      {"ServerHealthMonitorRuntime", shm + " last_transition_timestamp_1 {}", false},
      {"ServerHealthMonitorRuntime", shm + " curr_count { type: SSL_ERROR }", false},
      {"ServerHealthMonitorRuntime", shm + " snat_ip { addr: \"10.0.0.1\" }", false},
      {"HealthMonitorStatRuntime",
       "server_hm_stat { shm_runtime { health_monitor_type: HEALTH_MONITOR_PING rise_count: 0 "
       "fall_count: 0 } }",
       false},
      {"HealthMonitorStatRuntime", "server_hm_stat { shm_runtime { " + shm + " } }", true},
      {"HealthMonitorRuntime", "health_monitor {}", false},
      {"HealthMonitorRuntime", "se_uuid: \"se-1\"", true},
      {"LcEntry", "port: 0 weight: 0 num_open_connections: 0 index: 0", false},
      {"WrrStat", "total_weight: 1 next_index: 0", true},
      {"WrrStat", "total_weight: 1 next_index: 0 entry { index: 1 port: 80 }", false},
      {"AlgoStatRuntime", "wrr_stats { total_weight: 1 next_index: 0 entry { index: 1 port: 80 } }",
       false},
      {"AlgoStatRuntime",
       "lc_stats { entry { port: 1 weight: 1 num_open_connections: 0 "
       "max_queue_length: 0 } }",
       false},
      {"AlgoStatRuntime", "ns_stats {} lc_stats {} ca_stats {}", true},
      {"LbServer", "port: 1", false},
      {"LbServer", "port: 1 ip_addr { addr: \"a\" }", false},
      {"LbServer", "port: 1 ip_addr { addr: \"a\" type: V4 }", true},
      {"CoreAffinityStat", "servers { port: 1 }", false},
      {"CoreAffinityStat", "core_s_indices {} weighted_core_s_indices { vals {} }", true},
      {"PoolRuntimeSummary", "num_servers: 0 num_servers_enabled: 0 num_servers_up: 0", false},
      {"PoolRuntimeSummary",
       "oper_status {} num_servers: 0 num_servers_enabled: 0 num_servers_up: 0", true},
      {"PoolRuntimeDetail", "num_servers: 0 num_servers_enabled: 0 num_servers_up: 0", true},
      {"PoolRuntimeDetail", "num_servers: 0 num_servers_up: 0", false},
      {"PoolRuntimeDetail",
       "num_servers: 0 num_servers_enabled: 0 num_servers_up: 0 oper_status { "
       "last_changed_time { secs: 1 } }",
       false},
      {"PoolRuntime", "uuid: \"p\" last_changed_time { secs: 1 }", false},
      {"PoolRuntime", "uuid: \"p\" last_changed_time { secs: 1 usecs: 0 }", true},
      {"ConnpoolStatsBase",
       "free_size: 0 num_requested: 0 num_adds: 0 num_dels: 0 num_reused: 0 "
       "num_error_evicts: 0 bound_size: 0",
       false},
      {"ServerRuntimeDetail", "ip_addr { addr: \"a\" type: V4 } port: 1", true},
      {"ServerRuntimeDetail",
       "ip_addr { addr: \"a\" type: V4 } port: 1 l7cp_stats { free_size: 0 }", false},
      {"ServerRuntimeDetail", "ip_addr { addr: \"a\" type: V4 } port: 1 other_ips { addr: \"b\" }",
       false},
      {"ServerRuntimeDetail",
       "ip_addr { addr: \"a\" type: V4 } port: 1 app_info { app_hdr_name: \"x\" }", false},
      {"ServerRuntimeDetail", "ip_addr { addr: \"a\" type: V4 } port: 1 capest_data { conns: 1 }",
       false},
      {"ServerRuntimeDetail", "ip_addr { addr: \"a\" type: V4 } port: 1 server_l7stats {}", false},
      {"ServerRuntimeSummary", "ip_addr { addr: \"a\" type: V4 } port: 1", false},
      {"ServerRuntimeSummary",
       "ip_addr { addr: \"a\" type: V4 } port: 1 oper_status {} location {}", true},
      {"ServerRuntimeSummary",
       "ip_addr { addr: \"a\" type: V4 } port: 1 oper_status {} health_monitor_list { "
       "health_monitor { name: \"hm\" } }",
       false},
      {"ServerConfig", "ip_addr { addr: \"a\" } port: 1 is_enabled: true", false},
      {"ServerConfig", "ip_addr { addr: \"a\" type: V6 } port: 1 is_enabled: false location {}",
       true},
      {"PoolStateDBCacheSummary", "pool_uuid: \"p\"", false},
      {"PoolStateDBCacheSummary", "pool_uuid: \"p\" last_updated_time: 0", true},
      {"PoolStateDBCacheSummary", "pool_uuid: \"p\" last_updated_time: 0 se {}", false},
      {"ServerStateDBCacheSummary", "pool_uuid: \"p\" last_updated_time: 0 config {}", false},
      {"SeServerRuntimeSummary", "se_uuid: \"s\" last_se_event_timestamp { usecs: 1 }", false},
      {"SeTimestampInfo", "", true},
      {"SeTimestampInfo", "event_timestamp { secs: 1 }", false},
      // The webhook request is only as complete as the pool records it carries.
      {"WebhookCallbackRequest", "pg_callback_data { members {} members {} }", true},
      {"WebhookCallbackRequest", "pg_callback_data { members { runtime { pool_uuid: \"p\" } } }",
       false},
      {"WebhookCallbackRequest", "pg_callback_data { members { config { ratio: 1 } } }", false},
      {"WebhookCallbackRequest",
       "pg_callback_data { members { config { pool_uuid: \"p\" } runtime { pool_uuid: \"p\" "
       "last_updated_time: 1 } } }",
       true},
      {"WebhookCallbackResponse", "pg_callback_data { member_results {} }", true},
  };
  ExpectInitialized(cases);
}

TEST(PoolRuntimeSchemaInit, ListsKeepOrderThroughMerge) {
  AlgoStatRuntime target;
  target.mutable_wrr_stats()->set_total_weight(3);
  target.mutable_wrr_stats()->set_next_index(1);
  target.mutable_wrr_stats()->add_entry()->set_index(1);
  target.mutable_wrr_stats()->add_entry()->set_index(2);
  AlgoStatRuntime source;
  source.mutable_wrr_stats()->set_total_weight(5);
  // The source leaves next_index unset on purpose, to show that a merge copies only what is
  // present. Entries carry just an index; merging does not check required fields.
  source.mutable_wrr_stats()->add_entry()->set_index(3);
  // A set scalar replaces the old one (3 becomes 5), an unset one leaves the target alone
  // (next_index stays 1), and lists are appended: entries 1 and 2 followed by 3. Merging the same
  // source twice would therefore repeat its entries.
  target.MergeFrom(source);
  EXPECT_EQ(target.wrr_stats().total_weight(), 5u);
  EXPECT_EQ(target.wrr_stats().next_index(), 1u);
  // Fatal on a wrong size, because entry(2) below would be out of range on a shorter list.
  ASSERT_EQ(target.wrr_stats().entry_size(), 3);
  EXPECT_EQ(target.wrr_stats().entry(0).index(), 1u);
  EXPECT_EQ(target.wrr_stats().entry(2).index(), 3u);

  PGWebhookCallbackRequestData request;
  request.add_members()->mutable_config()->set_pool_uuid("pool-a");
  request.add_members()->mutable_config()->set_pool_uuid("pool-b");
  PGWebhookCallbackRequestData copy;
  // The strict parse passes because pool_uuid alone completes a member's config; with only a ratio
  // it would fail, as a row in RequiredFieldsThroughNesting shows.
  ASSERT_TRUE(copy.ParseFromString(request.SerializeAsString()));
  ASSERT_EQ(copy.members_size(), 2);
  EXPECT_EQ(copy.members(0).config().pool_uuid(), "pool-a");
  EXPECT_EQ(copy.members(1).config().pool_uuid(), "pool-b");
}

// --------------------------------------------------------------------------
// Options

TEST(PoolRuntimeSchemaOptions, OptionValues) {
  struct Case {
    const char* type;
    const char* field;
    std::vector<std::string> options;
  };
  // Values are compared as exact strings, so spacing counts: "17.1.14, 17.2.5" has a space after
  // the comma where other version lists have none. An empty list asserts that the field carries no
  // custom option at all.
  const std::vector<Case> cases = {
      {"ServerHealthMonitorRuntime",
       "snat_ip",
       {"f_description=SNAT IP", "introduced_in=17.1.2", "agg_op=AGG_ANY"}},
      {"ServerHealthMonitorRuntime", "state", {"agg_op=AGG_MAX"}},
      {"ServerHealthMonitorRuntime", "min_response_time", {"agg_op=AGG_MIN"}},
      {"ServerHealthMonitorRuntime",
       "bad_response_timestamp",
       {"aggregate=AGGREGATE_TYPE_TS_LATEST"}},
      {"ServerHealthMonitorRuntime", "curr_failed_checks", {}},
      {"ServerHMStatRuntime", "shm_runtime", {"aggregate=AGGREGATE_TYPE_ALL"}},
      {"HealthMonitorStatRuntime",
       "server_hm_stat",
       {"aggregate=AGGREGATE_TYPE_PRIMARY_KEY_IP_PORT"}},
      {"CoreAffinityStat", "partition_sz", {"deprecated_in=17.1.7,17.2.2", "introduced_in=17.1.3"}},
      {"CoreAffinityStat", "weighted_core_s_indices", {"introduced_in=17.1.7,17.2.2"}},
      {"PoolStats", "lb_fail_cookie_decode_failed", {"introduced_in=17.1.14, 17.2.5"}},
      {"PoolStats", "ssl_mac_aead", {"introduced_in=16.4.8,17.1.3"}},
      {"PoolRuntimeSummary", "num_servers_up", {"agg_op=AGG_MIN"}},
      {"ServerRuntimeDetail",
       "other_ips",
       {"f_description=Secondary/public ip addresses", "introduced_in=17.1.2"}},
      {"ServerRuntimeSummary",
       "location",
       {"f_description=VirtualService member in case this server is a member of GS group, and "
        "Geo Location available",
        "introduced_in=17.1.1"}},
      {"ServerHealthMonitor",
       "recent_response_time",
       {"f_description=Average health monitor response time from server in milli-seconds in the "
        "last few health monitor instances"}},
      {"PGMemberDeploymentEvaluation",
       "pool_uuid",
       {"f_description=Pool Group member's (Pool) evaluation result.", "disp_hyperlink_to=Pool"}},
      {"PGWebhookCallbackRequestData",
       "pool_deployment_policy_uuid",
       {"f_description=Pool group deployment policy setup configured with the webhook.",
        "disp_hyperlink_to=PoolGroupDeploymentPolicy"}},
      {"WebhookCallbackResponse",
       "pg_callback_data",
       {"f_description=Webhook response data Kuv controller expects  for the pool group "
        "deployment policy. This is set only for the pool group deployment policy use case."}},
      {"WebhookCallbackRequest", "pg_callback_data", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.options;
    std::vector<std::string> actual = CustomOptions(FieldOf(c.type, c.field)->options());
    // Both sides are sorted, so rows may list options in whatever order reads best. The full lists
    // are then compared, and an option missing from the row fails just as one missing from the
    // schema does.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << c.type << "." << c.field;
  }
}

// How many fields of each file carry each option: a dropped or doubled
// option shows here even where the descriptor size does not guard the file.
TEST(PoolRuntimeSchemaOptions, OptionCensus) {
  // Counts are totals over all fields of a file. An option left out of a map must not occur there
  // at all: deprecated_in, for instance, is expected only in health_monitor_runtime.proto. Adding
  // or removing an option on one field means changing its count here.
  const std::vector<std::pair<const char*, std::map<std::string, int>>> files = {
      {"health_monitor_runtime.proto",
       {{"agg_op", 18},
        {"aggregate", 12},
        {"deprecated_in", 2},
        {"f_description", 1},
        {"introduced_in", 24}}},
      {"pool_runtime.proto",
       {{"agg_op", 8}, {"aggregate", 4}, {"f_description", 7}, {"introduced_in", 28}}},
      {"webhook_callback.proto", {{"disp_hyperlink_to", 4}, {"f_description", 16}}},
  };
  for (const auto& [name, expected] : files) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    // Declared inside the loop so that each file starts from an empty count.
    std::map<std::string, int> census;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        for (const std::string& opt : CustomOptions(d->field(i)->options())) {
          // Cuts at the first equals sign, so "agg_op=AGG_MAX" and "agg_op=AGG_MIN" both count as
          // agg_op, and an equals sign inside a value does no harm. A name seen for the first time
          // is inserted with 0 and then raised to 1.
          ++census[opt.substr(0, opt.find('='))];
        }
      }
    }
    EXPECT_EQ(census, expected) << name;
  }
}

}  // namespace
