// alerts.proto: alert configurations and rules, action groups and their
// notification settings, alert records and the alert manager's parameters.
// File frame, declared defaults (several on required fields), the options the
// configuration layer reads, required-field rules and wire forms.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alerts.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Messages, enums and imports are compared in declaration order. The proto2 flag matters for the
// rest of the suite, which relies on field presence, required fields and closed enums.
TEST(AlertsFile, Frame) {
  ExpectFileFrame(
      {"alerts.proto",
       {"options.proto", "common.proto", "events.proto", "log_common.proto", "metrics_query.proto"},
       {"AlertFilter", "EventDetailsFilter", "AlertRuleEvent", "AlertMetricThreshold",
        "AlertRuleMetric", "AlertRule", "AlertObjectList", "AlertSyslogServer", "AlertSyslogConfig",
        "AlertEmailConfig", "AlertScriptConfig", "ActionGroupConfig", "AlertConfig", "MetricLog",
        "Alert", "AlertScriptParam", "AlertMgrParams", "SysTestEmailParams",
        "AlertTestEmailParams", "AlertTestSyslogSnmpParams"},
       {"AlertCategory", "AlertSource", "SyslogFormat", "AlertOperation", "AlertRuleOperator",
        "AlertState", "AlertReason", "AlertEmailConfigDefaults", "AlertSyslogConfigDefaults",
        "AlertScriptConfigDefaults", "AlertObjectListConfigDefaults"}},
      {.proto2 = true, .no_nested_enums = true, .no_oneofs = true});
  // This file sets a file option, so the frame check above does not ask for the absence of file
  // options.
  EXPECT_TRUE(AlertConfig::descriptor()->file()->options().cc_generic_services());
}

// Only declared defaults appear. AlertConfig.source, object_type and autoscale_alert are left out
// although they read CONN_LOGS, VIRTUALSERVICE and false when unset, because those values follow
// from the field types.
TEST(AlertsFile, DeclaredDefaults) {
  const std::map<std::string, std::string> want = {
      {"AlertConfig.threshold", "1"},
      {"AlertConfig.throttle", "600"},
      {"AlertConfig.rolling_window", "300"},
      {"AlertConfig.expiry_time", "86400"},
      {"AlertConfig.category", "REALTIME"},
      {"AlertConfig.enabled", "true"},
      {"AlertRule.operator", "OPERATOR_AND"},
      {"AlertRuleEvent.not_cond", "false"},
      {"EventDetailsFilter.comparator", "ALERT_OP_EQ"},
      {"AlertMetricThreshold.comparator", "ALERT_OP_GT"},
      {"ActionGroupConfig.external_only", "false"},
      {"ActionGroupConfig.autoscale_trigger_notification", "false"},
      {"ActionGroupConfig.level", "ALERT_LOW"},
      {"AlertSyslogServer.syslog_server_port", "514"},
      {"AlertSyslogServer.udp", "true"},
      {"AlertSyslogServer.format", "SYSLOG_LEGACY"},
      {"Alert.throttle_count", "0"},
      {"AlertScriptParam.throttle_count", "0"},
      {"AlertMgrParams.metrics_round", "300"},
      {"AlertMgrParams.rolling_window_expiry", "10"},
  };
  EXPECT_EQ(DeclaredDefaults("alerts.proto"), want);
}

TEST(AlertsFile, Enums) {
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    std::vector<int> numbers;
  };
  // Some of these enums start at 0 and others at 1. Where 0 is not listed, a zero on the wire is
  // an undefined number and goes to the unknown fields instead of the field.
  const Case cases[] = {
      {AlertCategory_descriptor(), {1, 2, 3}},
      {AlertSource_descriptor(), {0, 1, 2, 3}},
      {SyslogFormat_descriptor(), {1, 2, 3}},
      {AlertOperation_descriptor(), {1, 2, 3, 4, 5, 6}},
      {AlertRuleOperator_descriptor(), {1, 2}},
      {AlertState_descriptor(), {0, 1, 2}},
      {AlertReason_descriptor(), {0, 1, 2}},
      {AlertScriptConfigDefaults_descriptor(), {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(Numbers(c.e), c.numbers) << c.e->name();
  // The spelling of the name is pinned along with the numbers, because text format and JSON write
  // enum values by name.
  EXPECT_EQ(AlertReason_Name(ALERT_REASON_EVENT_OCCURED), "ALERT_REASON_EVENT_OCCURED");

  const char* const texts[] = {"Conn Logs", "App Logs", "Event Logs", "Metric Logs"};
  // value(i) goes by position in the declaration, not by number. AllOptions returns all options as
  // one string, so equality also shows that each value has no option besides its text.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(AllOptions(AlertSource_descriptor()->value(i)->options()),
              std::string("text=") + texts[i]);
  }
}

TEST(AlertsFile, MessageOptions) {
  // Only messages with options are listed. The loop below expects an empty string for each message
  // that is not in the map, so an option added to one of those fails too.
  const std::map<std::string, std::string> want = {
      {"AlertConfig", "m_must=AlertConfigCheck, m_default=AlertConfigDefault"},
      {"ActionGroupConfig", "m_must=ActionGroupConfigCheck, m_default=ActionGroupConfigDefault"},
      {"AlertEmailConfig", "m_must=AlertEmailConfigCheck, m_skip_datastore=true"},
      {"AlertSyslogConfig", "m_skip_datastore=true"},
      {"AlertScriptConfig", "m_skip_datastore=true"},
      {"AlertObjectList", "m_skip_datastore=true"},
      {"Alert", "m_skip_cache=true, m_skip_datastore=true"},
  };
  const google::protobuf::FileDescriptor* file = AlertConfig::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    auto it = want.find(d->name());
    EXPECT_EQ(AllOptions(d->options()), it == want.end() ? "" : it->second) << d->name();
  }
}

TEST(AlertsFile, FieldOptionsSingledOut) {
  // Message and field are given by name and resolved through the helper, which lets one table
  // cover fields of many messages. An empty options string means that the field has nothing
  // besides a possible help text.
  struct Case {
    const char* message;
    const char* field;
    const char* options;  // without the help text
  };
  const Case cases[] = {
      {"AlertConfig", "threshold", "range=1-65536"},
      {"AlertConfig", "throttle", "range=0-31536000, units=SEC"},
      {"AlertConfig", "rolling_window", "range=1-31536000, units=SEC"},
      {"AlertConfig", "expiry_time", "range=1-31536000, units=SEC"},
      {"AlertConfig", "obj_uuid", "disp_hyperlink_to=auto"},
      {"AlertConfig", "action_group_uuid", "refers_to=ActionGroupConfig"},
      {"AlertConfig", "tenant_uuid", "belongs_to=Tenant"},
      {"AlertRuleMetric", "duration", "units=SEC"},
      {"ActionGroupConfig", "email_config_uuid", "refers_to=AlertEmailConfig"},
      {"ActionGroupConfig", "syslog_config_uuid", "refers_to=AlertSyslogConfig"},
      {"ActionGroupConfig", "action_script_config_uuid", "refers_to=AlertScriptConfig"},
      {"ActionGroupConfig", "snmp_trap_profile_uuid", "refers_to=SnmpTrapProfile"},
      {"AlertEmailConfig", "tenant_uuid", "belongs_to=Tenant, f_aci_skip=true"},
      {"AlertScriptConfig", "action_script", "f_skip_input_check=true, f_stdin=true"},
      {"AlertSyslogServer", "format", "introduced_in=17.2.8"},
      {"Alert", "alert_config_uuid", "hyperlink_to=AlertConfig"},
      {"Alert", "obj_uuid", "hyperlink_to=auto"},
      {"Alert", "obj_key", ""},
      {"Alert", "related_uuids", "hyperlink_to=auto"},
      {"AlertScriptParam", "obj_uuid", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    // The options are joined with ", " in the order the helper returns them. The expected strings
    // depend on that order as well as on the values, for example range before units.
    for (const std::string& o : kuv::testing::schema::CustomOptions(
             kuv::testing::schema::Opts(c.message, c.field))) {
      if (!got.empty()) got += ", ";
      got += o;
    }
    EXPECT_EQ(got, c.options) << c.message << "." << c.field;
  }
  // Help texts with their double blanks and run-together words.
  EXPECT_EQ(AlertConfig::descriptor()->FindFieldByName("expiry_time")->options().GetExtension(
                f_description),
            "An alert is expired and deleted after the expiry time has elapsed.  The original event "
            "triggering the alert remains in the event's log.");
  EXPECT_EQ(AlertConfig::descriptor()->FindFieldByName("source")->options().GetExtension(
                f_description),
            "Signifies system events or the type of client logsused in this alert configuration");
  const auto& rec = AlertConfig::descriptor()->FindFieldByName("recommendation")->options();
  EXPECT_TRUE(rec.HasExtension(f_description));
  EXPECT_EQ(rec.GetExtension(f_description), "");
  EXPECT_EQ(AlertEmailConfig::descriptor()->FindFieldByName("to_emails")->options().GetExtension(
                f_description),
            "Alerts are sent to the comma separated list of  email recipients");
}

TEST(AlertConfigRecord, DefaultsAndRequiredFields) {
  AlertConfig c;
  EXPECT_EQ(c.threshold(), 1u);
  EXPECT_EQ(c.throttle(), 600u);
  EXPECT_EQ(c.rolling_window(), 300u);
  EXPECT_EQ(c.expiry_time(), 86400u);
  EXPECT_EQ(c.category(), REALTIME);
  EXPECT_TRUE(c.enabled());
  // These three have no declared default: the enums read their first value and the bool reads
  // false. None of the reads makes a field present, so nothing is written below.
  EXPECT_EQ(c.source(), CONN_LOGS);
  EXPECT_EQ(c.object_type(), VIRTUALSERVICE);
  EXPECT_FALSE(c.autoscale_alert());
  EXPECT_EQ(Wire(c), "");
  EXPECT_FALSE(c.IsInitialized());

  // The required fields are filled one after another, with category held back. That isolates the
  // case where a default can be read but does not satisfy the required check.
  c.set_uuid("u");
  c.set_name("n");
  c.mutable_alert_rule();  // a rule with no condition passes
  c.set_source(EVENT_LOGS);
  EXPECT_FALSE(c.IsInitialized());  // category reads REALTIME but was never set
  c.set_category(REALTIME);
  EXPECT_TRUE(c.IsInitialized());
  // source is 48 02 and category is 50 01, fields 9 and 10. Field 17 needs a two-byte tag, since
  // 17 * 8 + 2 = 138 is 8A 01 as a varint; the 00 after it is the length of the empty rule.
  EXPECT_EQ(Wire(c), "0A 01 75 12 01 6E 48 02 50 01 8A 01 00");

  // Zero is a legal throttle and differs from the default. Clear() must bring back 600, not leave
  // the zero.
  c.set_throttle(0);
  c.Clear();
  EXPECT_EQ(c.throttle(), 600u);
  EXPECT_FALSE(c.has_throttle());
}

// The setters are called out of number order, with uuid, field 1, coming last. The output must
// still be sorted by field number.
TEST(AlertConfigRecord, WrittenInNumberOrder) {
  AlertConfig c;
  c.set_tenant_uuid("t");
  c.set_object_type(POOL);
  c.set_autoscale_alert(true);
  c.set_action_group_uuid("a");
  c.set_enabled(false);
  c.mutable_alert_rule();
  c.set_description("d");
  c.set_summary("s");
  c.set_obj_uuid("o");
  c.set_rolling_window(1);
  c.set_recommendation("r");
  c.set_category(WATERMARK);
  c.set_source(METRICS);
  c.set_expiry_time(2);
  c.set_throttle(3);
  c.set_threshold(4);
  c.set_name("n");
  c.set_uuid("u");
  // An UnknownFieldSet parses without a schema and keeps the fields in the order in which they
  // appear in the bytes. That makes the written order visible, which parsing into AlertConfig
  // would hide.
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(c.SerializePartialAsString()));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  EXPECT_EQ(numbers,
            (std::vector<int>{1, 2, 4, 6, 8, 9, 10, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 100}));
}

TEST(AlertRules, RequiredFieldsReachIntoConditions) {
  AlertRule r;
  EXPECT_TRUE(r.IsInitialized());
  // The rule itself is complete when empty. Adding one event with one detail brings in that
  // detail's required key, value and comparator, two levels down, and each must be set explicitly.
  r.add_sys_event_rule()->add_event_details()->set_event_details_key("k");
  EXPECT_FALSE(r.IsInitialized());
  r.mutable_sys_event_rule(0)->mutable_event_details(0)->set_event_details_value("v");
  EXPECT_FALSE(r.IsInitialized());  // comparator reads ALERT_OP_EQ but is unset
  r.mutable_sys_event_rule(0)->mutable_event_details(0)->set_comparator(ALERT_OP_EQ);
  EXPECT_TRUE(r.IsInitialized());
  r.add_metrics_rule()->mutable_metric_threshold();
  // The error string gives the path of each missing field. Comparing it for equality shows that
  // the comparator is the only one missing and that the index of the repeated element is part of
  // the path.
  EXPECT_EQ(r.InitializationErrorString(), "metrics_rule[0].metric_threshold.comparator");
  // The log rule is added while the comparator is still unset. Setting the comparator next leaves
  // filter_string as the only entry in the error string.
  r.mutable_conn_app_log_rule();
  r.mutable_metrics_rule(0)->mutable_metric_threshold()->set_comparator(ALERT_OP_GT);
  EXPECT_EQ(r.InitializationErrorString(), "conn_app_log_rule.filter_string");

  // The reserved word gets its accessor suffix; the schema name stays.
  r.set_operator_(OPERATOR_OR);
  EXPECT_EQ(AlertRule::descriptor()->FindFieldByNumber(5)->name(), "operator");

  AlertRuleEvent e;
  // The unset event id reads the first value of its enum, which names a real event. has_event_id()
  // is needed to tell it from an id that was set.
  EXPECT_EQ(e.event_id(), VINFRA_DISC_DC);
  EXPECT_EQ(Wire(e), "");
}

TEST(AlertRules, ObjectListIsUnpackedAndKeepsUnknownTypes) {
  AlertObjectList l;
  l.add_objects(VIRTUALSERVICE);
  l.add_objects(POOL);
  l.add_objects(ALERTCONFIG);
  // VIRTUALSERVICE 1001, POOL 1002, ALERTCONFIG 1512
  EXPECT_EQ(Wire(l), "18 E9 07 18 EA 07 18 E8 0B");
  // Packed input is read too; 7 is no object type and stays unknown.
  auto packed = Parse("AlertObjectList", "1A 05 E9 07 07 EA 07");
  // The tag 1A is field 3 with a length, and its five bytes hold 1001, 7 and 1002. Only the two
  // defined types reach the list, so its size can be smaller than the number of values sent.
  EXPECT_EQ(static_cast<const AlertObjectList&>(*packed).objects_size(), 2);
  // The rejected element is kept under field 3 as a varint, so it is not lost, but its position
  // between the other two is.
  EXPECT_EQ(UnknownVarints(*packed, 3), std::vector<uint64_t>{7});
}

TEST(ActionsAndNotifications, RequiredFieldsWithDefaults) {
  ActionGroupConfig g;
  EXPECT_EQ(g.level(), ALERT_LOW);
  EXPECT_FALSE(g.external_only());
  EXPECT_FALSE(g.IsInitialized());
  g.set_uuid("u");
  g.set_name("n");
  // Setting a required bool to its default is not redundant: it is the call that makes the field
  // present. level still reads ALERT_LOW without being set, so the message stays incomplete.
  g.set_external_only(false);
  EXPECT_FALSE(g.IsInitialized());
  g.set_level(ALERT_LOW);
  EXPECT_TRUE(g.IsInitialized());
  // Both values equal their defaults and are written all the same: 30 00 is external_only, field
  // 6, and 48 01 is level, field 9.
  EXPECT_EQ(Wire(g), "0A 01 75 12 01 6E 30 00 48 01");

  AlertSyslogServer s;
  s.set_syslog_server("10.0.0.1");
  EXPECT_EQ(s.syslog_server_port(), 514u);
  EXPECT_TRUE(s.udp());
  EXPECT_EQ(s.format(), SYSLOG_LEGACY);
  EXPECT_FALSE(s.IsInitialized());
  // udp already reads true, but it is required and must be set. Port and format stay unset and do
  // not hold the message back.
  s.set_udp(true);
  EXPECT_TRUE(s.IsInitialized());

  AlertSyslogConfig c;
  c.set_uuid("u");
  c.set_name("n");
  EXPECT_TRUE(c.IsInitialized());
  // An empty server list is accepted, while an empty server is not, because the check looks into
  // each element that exists.
  c.add_syslog_servers();
  EXPECT_FALSE(c.IsInitialized());

  // Level 0 or 4 is no AlertLevel: kept as unknown, the field stays unset.
  auto bad = Parse("ActionGroupConfig", "48 04");
  // The parse itself gives no sign of the undefined level. Only the presence check and the varint
  // kept under field 9 reveal it.
  EXPECT_FALSE(static_cast<const ActionGroupConfig&>(*bad).has_level());
  EXPECT_EQ(UnknownVarints(*bad, 9), std::vector<uint64_t>{4});
}

TEST(AlertRecords, RequiredFieldsAndUnknownLevels) {
  Alert a;
  EXPECT_EQ(a.level(), ALERT_LOW);
  EXPECT_EQ(a.state(), ALERT_STATE_ON);
  // The string fields are set by name through reflection, so one loop replaces seven setter calls.
  // What is left, level, state and timestamp, is set with the typed setters below.
  for (const char* s : {"uuid", "name", "alert_config_uuid", "reason", "obj_uuid", "obj_key",
                        "summary"}) {
    a.GetReflection()->SetString(&a, Alert::descriptor()->FindFieldByName(s), "x");
  }
  a.set_level(ALERT_HIGH);
  a.set_state(ALERT_STATE_DISMISSED);
  a.set_timestamp(1.5);
  EXPECT_TRUE(a.IsInitialized());
  a.add_events();
  EXPECT_FALSE(a.IsInitialized());
  // The empty event has to go first. Otherwise its own missing fields would appear in the error
  // string next to obj_key.
  a.clear_events();
  a.clear_obj_key();
  EXPECT_EQ(a.InitializationErrorString(), "obj_key");

  auto partial = Parse("Alert", "70 04");
  const Alert& p = static_cast<const Alert&>(*partial);
  EXPECT_FALSE(p.has_level());
  EXPECT_EQ(p.level(), ALERT_LOW);
  // Tag 70 is field 14. The undefined level 4 is written back unchanged, so the value survives a
  // pass through this schema although level() reads ALERT_LOW.
  EXPECT_EQ(Wire(p), "70 04");

  AlertMgrParams m;
  EXPECT_EQ(m.metrics_round(), 300u);
  EXPECT_EQ(m.rolling_window_expiry(), 10u);
  EXPECT_EQ(Wire(m), "");
  // 300 is the default but is written once set: 08 AC 02, where 0xAC 0x02 is 44 + 2 * 128.
  m.set_metrics_round(300);
  EXPECT_EQ(Wire(m), "08 AC 02");

  AlertTestSyslogSnmpParams t;
  t.set_uuid("u");
  EXPECT_FALSE(t.IsInitialized());

  MetricLog l;
  l.set_metric_id("m");
  l.set_value(1);
  EXPECT_TRUE(l.IsInitialized());
  // Id and value are enough for a log without a time series. An empty series inside it makes the
  // whole log incomplete, two levels up.
  l.mutable_time_series()->add_series();
  EXPECT_FALSE(l.IsInitialized());
}

}  // namespace
