// System event details (config_events, cluster_events, metric_events,
// ssl_events, healthscore_events, scheduler_events, upgrade_events): file
// frames and generic-service flags, declared defaults that differ from the
// implicit ones, description templates and formatter names, required fields,
// the worked encodings (two-byte tags, declaration order apart from number
// order) and what becomes an unknown field.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster_events.pb.h"
#include "config_events.pb.h"
#include "healthscore_events.pb.h"
#include "metric_events.pb.h"
#include "options.pb.h"
#include "scheduler_events.pb.h"
#include "schema_test_support.h"
#include "ssl_events.pb.h"
#include "upgrade_events.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frames

TEST(SystemEventFiles, ImportsAndDeclarationOrder) {
  // One set of rules applies to all seven files, so a file that needs a nested enum or a oneof
  // cannot be added to the table without loosening the rule for the others.
  FrameRules rules;
  rules.proto2 = true;
  rules.no_nested_enums = true;
  rules.no_oneofs = true;
  const FileFrame frames[] = {
      {"config_events.proto",
       {"options.proto"},
       {"ConfigCreateDetails", "ConfigUpdateDetails", "ConfigDeleteDetails", "ConfigUserLogin",
        "ConfigUserLogout", "ConfigActionDetails", "ConfigUserPasswordChangeRequest",
        "ConfigUserAuthrzByRule", "ConfigUserNotAuthrzByRule", "ConfigSeGrpFlvUpdate"},
       {}},
      {"cluster_events.proto",
       {"options.proto", "clustering.proto"},
       {"ClusterNodeAddEvent", "ClusterNodeRemoveEvent", "ClusterServiceFailedEvent",
        "ClusterServiceCriticalFailureEvent", "ClusterServiceRestoredEvent",
        "ClusterLeaderFailoverEvent", "ClusterWarmRebootEvent", "ClusterNodeDbFailedEvent",
        "ClusterNodeShutdownEvent", "ClusterNodeStartedEvent", "ClusterConfigFailedEvent",
        "ChildProcessInfo", "MemoryBalancerInfo"},
       {}},
      {"metric_events.proto",
       {"options.proto"},
       {"MetricThresoldUpDetails", "AvgUptimeChangeDetails", "MetricsDbDiskEventDetails"},
       {}},
      {"ssl_events.proto",
       {"options.proto"},
       {"SSLExpireDetails", "SSLExportDetails", "SSLRenewDetails", "SSLRenewFailedDetails"},
       {}},
      {"healthscore_events.proto", {"options.proto"}, {"HealthScoreDetails"}, {}},
      {"scheduler_events.proto", {"options.proto"}, {"SchedulerActionDetails"}, {}},
      {"upgrade_events.proto",
       {"options.proto", "upgrade.proto"},
       {"SeVersionCheckFailedEvent", "SystemUpgradeDetails"},
       {}},
  };
  // The file name is part of each frame, and the lists in it are complete: a new message or import
  // has to be entered here as well.
  for (const FileFrame& f : frames) ExpectFileFrame(f, rules);
}

TEST(SystemEventFiles, GenericServicesOnAllButUpgradeEvents) {
  // cc_generic_services alone; upgrade_events sets no file option at all.
  const std::map<std::string, bool> files = {
      {"config_events.proto", true},      {"cluster_events.proto", true},
      {"metric_events.proto", true},      {"ssl_events.proto", true},
      {"healthscore_events.proto", true}, {"scheduler_events.proto", true},
      {"upgrade_events.proto", false},
  };
  for (const auto& [name, on] : files) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    // The flag is compared in presence and in value. Where it is expected, it must be written out
    // as true; where it is not, it must be unset and read as false, its default.
    EXPECT_EQ(file->options().has_cc_generic_services(), on);
    EXPECT_EQ(file->options().cc_generic_services(), on);
    EXPECT_FALSE(file->options().has_py_generic_services());
    EXPECT_FALSE(file->options().has_java_generic_services());
    // An options record of size zero has nothing set, which covers file options that the lines
    // above do not name.
    if (!on) EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  }
}

// --------------------------------------------------------------------------
// Message options

TEST(SystemEventOptions, DescriptionTemplatesAndFormatters) {
  // An empty optional means that the option must not be set at all, which is different from an
  // option set to an empty string.
  struct Case {
    const char* message;
    const char* option;
    std::optional<std::string> value;
  };
  // Templates are compared exactly, with their quotes, doubled percent signs and trailing blanks.
  // Some are plain sentences without quotes, such as the warm reboot one, so the form cannot be
  // assumed from the neighbours. SchedulerActionDetails appears twice: no template, but the name
  // of a formatter function.
  const Case cases[] = {
      {"ConfigCreateDetails", "m_format_str",
       "'Create config type: %s Name : %s Status : %s ' % (pb.resource_type, pb.resource_name, "
       "pb.status)"},
      {"ConfigUpdateDetails", "m_format_str",
       "'Update config type: %s Name : %s Success : %s ' % (pb.resource_type, pb.resource_name, "
       "pb.status)"},
      {"ConfigUserLogin", "m_format_str",
       "'User %s logged in from %s : %s ' % (pb.user, pb.client_ip, pb.status)"},
      // No blank before the colon, unlike the login.
      {"ConfigUserLogout", "m_format_str",
       "'User %s logged out from %s: %s ' % (pb.user, pb.client_ip, pb.status)"},
      {"ConfigUserNotAuthrzByRule", "m_format_str",
       "'User %s not authorized by any mapping rule' % (pb.user)"},
      {"ConfigUserPasswordChangeRequest", "ev_details_options", std::nullopt},
      {"ConfigActionDetails", "ev_details_options", std::nullopt},
      {"ClusterWarmRebootEvent", "m_format_str", "The controller cluster completed a warm reboot."},
      {"ClusterConfigFailedEvent", "m_format_str", "'Cluster configuration failed.'"},
      {"ClusterLeaderFailoverEvent", "m_format_str",
       "'Cluster leader failover occurred; the new leader is %s at %s' % "
       "(pb.leader_node.name, pb.leader_node.ip.addr)"},
      {"ChildProcessInfo", "m_format_str", std::nullopt},
      {"MemoryBalancerInfo", "m_format_str", std::nullopt},
      {"MetricThresoldUpDetails", "m_format_str",
       "'%s value %f %s hit threshold %f' % (pb.metric_name, pb.current_value, pb.entity_uuid, "
       "pb.threshold)"},
      {"AvgUptimeChangeDetails", "m_format_str",
       "'Avg Uptime Changed for Resource: %s MetricName : %s Value : %d %% Threshold : %d %%' % "
       "(pb.resource_str, pb.metric_name, pb.current_value, pb.threshold)"},
      {"MetricsDbDiskEventDetails", "m_format_str",
       "'Metrics DB Disk usage reached quota %.1d GB' % (pb.metrics_quota)"},
      {"SSLExpireDetails", "m_format_str",
       "'SSL Certificate %s will expire in within %d days ' % (pb.name, pb.days_left)"},
      // A one-element value list closed by a comma.
      {"SSLRenewDetails", "m_format_str",
       "'SSL certificate %s is about to expire. Renewing with the Certificate Management Service' "
       "% (pb.name,)"},
      {"HealthScoreDetails", "m_format_str", std::nullopt},
      {"SchedulerActionDetails", "m_format_str", std::nullopt},
      {"SchedulerActionDetails", "m_format_func",
       "kuv.util.event_formatters.scheduler_event_desc_func"},
      {"SystemUpgradeDetails", "m_format_str", "'Upgrade details'"},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Type(c.message);
    // Fatal, because the options are read through this pointer on the next line.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(OptionText(d->options(), c.option), c.value) << c.message << " " << c.option;
  }
}

// Gathers the messages that set the option instead of testing the three by name, so that a further
// message setting it fails as well, whatever value it gives.
TEST(SystemEventOptions, OnlyCreateUpdateDeleteShowTheSummaryOnly) {
  // Any message of the file leads to the file's descriptor; this one is just a convenient way in.
  const FileDescriptor* file = ConfigCreateDetails::descriptor()->file();
  std::vector<std::string> with;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    if (d->options().HasExtension(ev_details_options)) {
      with.push_back(d->name());
      EXPECT_EQ(d->options().GetExtension(ev_details_options), EVENT_DETAILS_ONLY_SUMMARY);
    }
  }
  // ElementsAre compares order too, and the names were gathered in declaration order.
  EXPECT_THAT(with,
              ElementsAre("ConfigCreateDetails", "ConfigUpdateDetails", "ConfigDeleteDetails"));
}

// Pairs fields that carry an option with neighbours that do not, so an option put on the wrong
// field is seen from both sides.
TEST(SystemEventOptions, FieldOptionsTheReadersUse) {
  struct Case {
    const char* message;
    const char* field;
    const char* option;
    std::optional<std::string> value;
  };
  // As in the message table, an empty optional stands for an option that is not set. For example,
  // local has introduced_in in the login record while user in the same record has none.
  const Case cases[] = {
      {"ConfigUserLogin", "local", "introduced_in", "17.1.1"},
      {"ConfigUserLogout", "local", "introduced_in", "17.1.1"},
      {"ConfigUserLogin", "user", "introduced_in", std::nullopt},
      {"ConfigUpdateDetails", "old_resource_data", "f_description",
       "Old & overwritten data of the resource"},
      {"MetricThresoldUpDetails", "pool_uuid", "disp_hyperlink_to", "auto"},
      {"MetricThresoldUpDetails", "entity_uuid", "disp_hyperlink_to", "auto"},
      {"MetricThresoldUpDetails", "server", "disp_hyperlink_to", std::nullopt},
      {"MetricThresoldUpDetails", "metric_name", "f_description", std::nullopt},
      {"AvgUptimeChangeDetails", "resource_str", "f_description", std::nullopt},
      {"HealthScoreDetails", "reason", "f_description", "Reason for the Health Score Change"},
      {"HealthScoreDetails", "performance_score", "f_description", std::nullopt},
      {"SchedulerActionDetails", "backup_uri", "f_description", std::nullopt},
      {"SystemUpgradeDetails", "upgrade_status", "f_description", "Upgrade status"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOption(c.message, c.field, c.option), c.value)
        << c.message << "." << c.field << " " << c.option;
  }
}

// --------------------------------------------------------------------------
// Declared defaults

TEST(SystemEventDefaults, ExactlyTheListedDefaultsAreDeclared) {
  // Keys are message and field, values the default in source form, with quotes for strings. The
  // four empty strings read the same as having no default; only the descriptor tells that they
  // were declared.
  const std::map<std::string, std::string> config = {
      {"ConfigUserNotAuthrzByRule.roles", "\"No Roles\""},
      {"ConfigUserNotAuthrzByRule.tenants", "\"No Tenants\""},
      {"ConfigSeGrpFlvUpdate.old_flv", "\"\""},
      {"ConfigSeGrpFlvUpdate.new_flv", "\"\""},
      {"ConfigSeGrpFlvUpdate.tenant_uuid", "\"\""},
      {"ConfigSeGrpFlvUpdate.tenant_name", "\"\""},
  };
  // The maps are compared as a whole, so a default that is added, dropped or changed in this file
  // fails.
  EXPECT_EQ(DeclaredDefaults("config_events.proto"), config);
  // Only the score of 100 and the one-blank reason differ from what an undeclared default would
  // give; the three penalties declare the zero they would have anyway.
  ExpectDeclaredDefaults(HealthScoreDetails::descriptor(),
                         {{"reason", "\" \""},
                          {"anomaly_penalty", "0"},
                          {"resources_penalty", "0"},
                          {"performance_score", "100"},
                          {"security_penalty", "0"}});
  // These five files declare none, which together with the two checks above accounts for all
  // seven.
  for (const char* file : {"cluster_events.proto", "metric_events.proto", "ssl_events.proto",
                           "scheduler_events.proto", "upgrade_events.proto"}) {
    EXPECT_TRUE(DeclaredDefaults(file).empty()) << file;
  }
}

// A declared default is what the getter returns while the field is unset. It is not stored or
// written, and Clear brings it back after a value was set.
TEST(SystemEventDefaults, PlaceholdersComeBackOnClear) {
  ConfigUserNotAuthrzByRule rule;
  EXPECT_EQ(rule.roles(), "No Roles");
  EXPECT_EQ(rule.tenants(), "No Tenants");
  // Although the getters return text, nothing is encoded: a reader of these bytes gets the
  // placeholders from its own schema.
  EXPECT_EQ(Wire(rule), "");
  // An empty string set on purpose replaces the placeholder and is sent, as number 3 with length
  // 0.
  rule.set_roles("");
  EXPECT_EQ(Wire(rule), "1A 00");
  rule.set_tenants("t");
  // Clear removes the values and their presence, so the getters fall back to the declared text and
  // not to an empty string.
  rule.Clear();
  EXPECT_FALSE(rule.has_roles());
  EXPECT_EQ(rule.roles(), "No Roles");
  EXPECT_EQ(rule.tenants(), "No Tenants");

  HealthScoreDetails hs;
  EXPECT_EQ(hs.reason(), " ");
  // The length makes it plain that the default is one blank, which is easily mistaken for an empty
  // string in a failure message.
  EXPECT_EQ(hs.reason().size(), 1u);
  // A reader that looks at the score alone sees 100 even when none was sent; the presence check
  // below is what tells them apart.
  EXPECT_EQ(hs.performance_score(), 100u);
  EXPECT_EQ(hs.anomaly_penalty(), 0u);
  EXPECT_FALSE(hs.has_reason());
  EXPECT_FALSE(hs.has_performance_score());
  EXPECT_EQ(Wire(hs), "");
  hs.set_reason("cpu");
  hs.set_performance_score(40);
  // Both fields were set to something other than their defaults first, so the checks that follow
  // show a real reset.
  hs.Clear();
  EXPECT_EQ(hs.reason(), " ");
  EXPECT_EQ(hs.performance_score(), 100u);
  EXPECT_FALSE(hs.has_reason());
  EXPECT_FALSE(hs.has_performance_score());
}

// --------------------------------------------------------------------------
// Encodings and unknown fields

TEST(ConfigEvents, Encodings) {
  ConfigUserLogin login;
  login.set_local(false);
  // 0x28 is number 5 as a varint. An explicit false is written, whereas the unset record below
  // reads the same false but has no presence.
  EXPECT_EQ(Wire(login), "28 00");
  ConfigUserLogin unset;
  EXPECT_FALSE(unset.has_local());
  EXPECT_FALSE(unset.local());

  // Written in number order, whatever the order of setting.
  ConfigCreateDetails create;
  create.set_resource_data("d");
  create.set_request_data("r");
  create.set_path("p");
  // The tags 0A, 32 and 42 are numbers 1, 6 and 8, each with a one-letter text: p, r and d. The
  // setters were called in the opposite order.
  EXPECT_EQ(Wire(create), "0A 01 70 32 01 72 42 01 64");
  // Three fields are enough here, so none of the others is required.
  EXPECT_TRUE(create.IsInitialized());

  // A delete has no number 6: the request data stays unknown and goes last.
  ConfigDeleteDetails del;
  ASSERT_TRUE(del.ParseFromString(Unhex("0A 01 70 32 01 72 42 01 64")));
  EXPECT_EQ(del.path(), "p");
  EXPECT_EQ(del.resource_data(), "d");
  EXPECT_EQ(del.GetReflection()->GetUnknownFields(del).field_count(), 1);
  // Known fields 1 and 8 come first and the unknown 6 follows them. The content is kept but the
  // bytes are in a different order, so comparing encodings would call the two records different.
  EXPECT_EQ(Wire(del), "0A 01 70 42 01 64 32 01 72");

  // Every non-zero varint reads as true.
  ASSERT_TRUE(login.ParseFromString(Unhex("28 07")));
  EXPECT_TRUE(login.local());
}

// The leader is the value an unset role reads as, so a node without a role looks like a leader
// unless has_role() is asked.
TEST(ClusterEvents, RoleReadsTheLeaderAndKeepsUnknownNumbers) {
  ClusterNodeAddEvent add;
  EXPECT_FALSE(add.has_role());
  EXPECT_EQ(add.role(), CLUSTER_LEADER);
  add.set_role(CLUSTER_FOLLOWER);
  // 0x18 is number 3 as a varint, and 2 is the follower.
  EXPECT_EQ(Wire(add), "18 02");
  add.clear_role();
  EXPECT_EQ(add.role(), CLUSTER_LEADER);
  EXPECT_EQ(Wire(add), "");

  ClusterNodeRemoveEvent removed;
  // 3 is no value of the role enum, so the field stays unset and the number is kept aside.
  ASSERT_TRUE(removed.ParseFromString(Unhex("18 03")));
  EXPECT_FALSE(removed.has_role());
  // The two threes differ in meaning: the argument is the field number, the expected element is
  // the value found there.
  EXPECT_THAT(UnknownVarints(removed, 3), ElementsAre(3u));
  EXPECT_EQ(Wire(removed), "18 03");
}

// The events themselves require nothing, but a nested record that is present must be complete.
// Touching one part of an address therefore makes the whole event incomplete until the rest is
// filled in.
TEST(ClusterEvents, RequiredFieldsOfNestedAddresses) {
  ClusterNodeAddEvent add;
  EXPECT_TRUE(add.IsInitialized());
  add.mutable_ip()->set_addr("10.0.0.1");
  EXPECT_FALSE(add.IsInitialized());
  // The missing field is named by its path from the outer message.
  EXPECT_EQ(add.InitializationErrorString(), "ip.type");
  add.mutable_ip()->set_type(V4);
  EXPECT_TRUE(add.IsInitialized());

  ClusterLeaderFailoverEvent failover;
  EXPECT_TRUE(failover.IsInitialized());
  failover.mutable_leader_node()->set_name("node-1");
  EXPECT_FALSE(failover.IsInitialized());
  // With the address absent as a whole, only the address is reported; its own required fields
  // count once it exists.
  EXPECT_EQ(failover.InitializationErrorString(), "leader_node.ip");
  failover.mutable_leader_node()->mutable_ip()->set_addr("10.0.0.2");
  failover.mutable_leader_node()->mutable_ip()->set_type(V4);
  failover.mutable_previous_leader_node()->mutable_ip()->set_addr("10.0.0.3");
  // The previous leader has no name set and none is reported, so the address is what a node must
  // have and the name may be left out.
  EXPECT_EQ(failover.InitializationErrorString(), "previous_leader_node.ip.type");
}

TEST(ClusterEvents, MemoryBalancerEncodings) {
  ClusterWarmRebootEvent reboot;
  EXPECT_EQ(ClusterWarmRebootEvent::descriptor()->field_count(), 0);
  EXPECT_EQ(Wire(reboot), "");

  MemoryBalancerInfo info;
  info.set_controller_memory(-1);
  // 0x30 is number 6. A negative number in a plain signed field is sign-extended to 64 bits and
  // always takes ten bytes; a zigzag type would have needed one.
  EXPECT_EQ(Wire(info), "30 FF FF FF FF FF FF FF FF FF 01");
  MemoryBalancerInfo back;
  ASSERT_TRUE(back.ParseFromString(Unhex("30 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(back.controller_memory(), -1);

  MemoryBalancerInfo children;
  children.set_pid(std::numeric_limits<uint32_t>::max());
  children.add_child()->set_pid(7);
  children.add_child()->set_memory(9);
  // The largest 32-bit number fills five bytes: four carry 7 bits each, and 0F holds the remaining
  // 4. Each child then follows under its own tag 2A with a length of 2, the first holding only a
  // pid and the second only a memory value.
  EXPECT_EQ(Wire(children), "10 FF FF FF FF 0F 2A 02 08 07 2A 02 10 09");
  // back still holds the -1 from before; parsing replaces the content and does not add to it.
  ASSERT_TRUE(back.ParseFromString(Unhex(Wire(children))));
  ASSERT_EQ(back.child_size(), 2);
  EXPECT_EQ(back.child(0).pid(), 7u);
  EXPECT_EQ(back.child(1).memory(), 9u);
  EXPECT_EQ(Wire(MemoryBalancerInfo()), "");
}

TEST(MetricEvents, RequiredFieldsAndTwoByteTags) {
  MetricThresoldUpDetails up;
  up.set_metric_id("m");
  up.set_current_value(1);
  up.set_threshold(2);
  up.set_server("s");
  up.set_pool_uuid("p");
  up.set_entity_uuid("e");
  EXPECT_FALSE(up.IsInitialized());
  // Six other fields are set and the message names just this one, which makes it the only required
  // field.
  EXPECT_EQ(up.InitializationErrorString(), "metric_name");
  MetricThresoldUpDetails only_name;
  only_name.set_metric_name("a");
  EXPECT_TRUE(only_name.IsInitialized());
  // Field numbers from 16 up need a tag of two bytes. AA 06 is 42 + 6 * 128 = 810, that is 101 * 8
  // + 2: number 101 with a length.
  EXPECT_EQ(Wire(only_name), "AA 06 01 61");

  // A value of 0.0 is still written: two tag bytes and eight value bytes.
  MetricThresoldUpDetails zero;
  EXPECT_EQ(zero.current_value(), 0.0);
  zero.set_current_value(0.0);
  // B9 06 is 825, or 103 * 8 + 1: number 103 with a fixed width of eight bytes.
  EXPECT_EQ(Wire(zero), "B9 06 00 00 00 00 00 00 00 00");

  // Number 105 is unused here and comes back unknown, in place.
  MetricThresoldUpDetails parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unhex("AA 06 01 61 CA 06 01 72")));
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 1);
  // Unknown fields are written after the known ones. As 105 is also higher than 101, the result
  // equals the input; a lower unknown number would have moved to the end.
  EXPECT_EQ(Wire(parsed), "AA 06 01 61 CA 06 01 72");
  AvgUptimeChangeDetails avg;
  // The same tag, CA 06, has a meaning in this message: 105 is its resource text. The bytes alone
  // do not tell which record they belong to.
  ASSERT_TRUE(avg.ParseFromString(Unhex("CA 06 01 72")));
  EXPECT_EQ(avg.resource_str(), "r");
  EXPECT_TRUE(AvgUptimeChangeDetails().IsInitialized());

  MetricsDbDiskEventDetails disk;
  // Zero counts as a value for the required check, so only the second field is reported as
  // missing.
  disk.set_metrics_quota(0);
  EXPECT_FALSE(disk.IsInitialized());
  EXPECT_EQ(disk.InitializationErrorString(), "metrics_free_sz");
  disk.set_metrics_free_sz(0);
  EXPECT_TRUE(disk.IsInitialized());
  EXPECT_EQ(Wire(disk), "A8 06 00 B0 06 00");

  disk.add_metrics_deleted_tables("b");
  disk.add_metrics_deleted_tables("");
  // Repeated texts are a list and not a set: the duplicate and the empty entry have to survive the
  // round trip in their places.
  disk.add_metrics_deleted_tables("b");
  MetricsDbDiskEventDetails back;
  ASSERT_TRUE(back.ParseFromString(Unhex(Wire(disk))));
  EXPECT_THAT(back.metrics_deleted_tables(), ElementsAre("b", "", "b"));
}

TEST(SslEvents, Encodings) {
  SSLExpireDetails expire;
  expire.set_days_left(std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(Wire(expire), "10 FF FF FF FF 0F");
  SSLExpireDetails back;
  ASSERT_TRUE(back.ParseFromString(Unhex("10 FF FF FF FF 0F 18 05")));
  EXPECT_EQ(back.days_left(), 4294967295u);
  // The closing 18 05, number 3 with value 5, is not lost when the record is read and written
  // again.
  EXPECT_EQ(Wire(back), "10 FF FF FF FF 0F 18 05");

  SSLRenewFailedDetails failed;
  failed.set_error("x");
  EXPECT_EQ(Wire(failed), "12 01 78");
  SSLRenewFailedDetails parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unhex("12 01 78")));
  // Parsing succeeded without a name, so a failed renewal may be reported with the error alone.
  EXPECT_FALSE(parsed.has_name());
  EXPECT_EQ(Wire(SSLExportDetails()), "");
}

TEST(HealthScoreEvents, DeclarationOrderAndEncoding) {
  // Numbers 20 and 21 are declared before 11 and 12. Code that walks the fields by position meets
  // them in this order, while the encoding below follows the numbers.
  EXPECT_THAT(DeclaredNumbers(HealthScoreDetails::descriptor()),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 11, 12));

  HealthScoreDetails hs;
  // Zeros are set explicitly to count as present, which leaves the timestamp as the only field
  // reported.
  hs.set_value(0);
  hs.set_previous_value(0);
  EXPECT_FALSE(hs.IsInitialized());
  EXPECT_EQ(hs.InitializationErrorString(), "timestamp");
  hs.set_timestamp("t");
  EXPECT_TRUE(hs.IsInitialized());

  // Written in number order: 11, 12, then 20 and 21 with two-byte tags.
  hs.set_security_reason("s");
  hs.set_security_penalty(1);
  hs.set_step(2);
  hs.set_sub_resource_prefix("p");
  hs.set_performance_score(100);
  hs.set_reason("");
  // The two zero doubles take eight bytes each after tags 09 and 11. 22 00 is the empty reason,
  // and 48 64 is number 9 with 100, written although it equals the default. A0 01 is 160 = 20 * 8,
  // and AA 01 is 170 = 21 * 8 + 2.
  EXPECT_EQ(Wire(hs),
            "09 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00 1A 01 74 22 00 48 64 "
            "5A 01 70 60 02 A0 01 01 AA 01 01 73");

  HealthScoreDetails back;
  ASSERT_TRUE(back.ParseFromString(Unhex(Wire(hs))));
  // The empty reason arrives as present, so the getter returns it and not the one-blank default.
  EXPECT_TRUE(back.has_reason());
  EXPECT_EQ(back.reason(), "");
  EXPECT_TRUE(back.has_performance_score());
}

TEST(SchedulerEvents, BackupUrisKeepTheirOrder) {
  SchedulerActionDetails run;
  run.add_backup_uri("a");
  run.add_backup_uri("");
  run.set_status("ok");
  // Each entry has its own tag 1A, the empty one included, which is why its place in the list is
  // kept. 2A 02 is the two-letter status.
  EXPECT_EQ(Wire(run), "1A 01 61 1A 00 2A 02 6F 6B");
  SchedulerActionDetails back;
  ASSERT_TRUE(back.ParseFromString(Unhex(Wire(run))));
  EXPECT_THAT(back.backup_uri(), ElementsAre("a", ""));

  SchedulerActionDetails one;
  one.add_backup_uri("c");
  // Merging appends repeated entries and does not replace them; merging the same record twice
  // would list its entries twice.
  back.MergeFrom(one);
  EXPECT_THAT(back.backup_uri(), ElementsAre("a", "", "c"));
  EXPECT_EQ(Wire(SchedulerActionDetails()), "");
}

// The upgrade status may be missing altogether, but once it is present its progress flag has to be
// set.
TEST(UpgradeEvents, NestedStateDecidesTheRequiredCheck) {
  SystemUpgradeDetails details;
  EXPECT_TRUE(details.IsInitialized());
  EXPECT_EQ(Wire(details), "");
  // Reading through an absent record returns a default and does not create it, as the next line
  // confirms.
  EXPECT_FALSE(details.upgrade_status().in_progress());
  EXPECT_FALSE(details.has_upgrade_status());

  // Calling the mutable accessor is enough to create the record, even with the result ignored, and
  // that alone makes the details incomplete.
  details.mutable_upgrade_status();
  EXPECT_FALSE(details.IsInitialized());
  EXPECT_EQ(details.InitializationErrorString(), "upgrade_status.in_progress");
  details.mutable_upgrade_status()->set_in_progress(false);
  EXPECT_TRUE(details.IsInitialized());
  // An inner record of 2 bytes holding number 1 with an explicit false.
  EXPECT_EQ(Wire(details), "0A 02 08 00");

  details.Clear();
  // Clearing removes the nested record as a whole, so its required flag no longer counts.
  EXPECT_FALSE(details.has_upgrade_status());
  EXPECT_FALSE(details.upgrade_status().has_in_progress());

  SeVersionCheckFailedEvent version;
  EXPECT_TRUE(version.IsInitialized());
  EXPECT_EQ(Wire(version), "");
  version.set_controller_version("v");
  // 1A is number 3 with a length; the controller version can be sent without the other fields.
  EXPECT_EQ(Wire(version), "1A 01 76");
}

}  // namespace
