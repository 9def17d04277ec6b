// events.proto: the event record, the details union and the catalogue of
// event identifiers with their value options. File frame, the identifier
// numbering and the options the event displays and system alerts read,
// required-field rules, wire forms and unknown enum numbers.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// A missing number is reported as a failure, but the test goes on with a null pointer. Callers
// that dereference the result at once must therefore pass a number that the enum defines.
const EnumValueDescriptor* Event(int number) {
  const EnumValueDescriptor* v = EventId_descriptor()->FindValueByNumber(number);
  EXPECT_NE(v, nullptr) << number;
  return v;
}

// Every custom option of an identifier as "name=value" in option-number order;
// the system alert as "sysev_alert_options=LEVEL/name".
std::string EventOptions(int number) {
  const EnumValueDescriptor* v = Event(number);
  // The "?" matches no expected listing, so a missing identifier shows up as a failed comparison
  // instead of a null dereference.
  if (v == nullptr) return "?";
  const EnumValueOptions& o = v->options();
  std::string out = AllOptions(o);
  // The alert is a message, not a plain value, so its level and name are written here by hand. For
  // 1007 the result is "sysev_alert_options=ALERT_HIGH/System-CC-Alert".
  if (o.HasExtension(sysev_alert_options)) {
    const AlertOptions& a = o.GetExtension(sysev_alert_options);
    const std::string alert =
        "sysev_alert_options=" + AlertLevel_Name(a.level()) + "/" + a.name();
    const std::string unknown = "sysev_alert_options=?";
    size_t at = out.find(unknown);
    // The text is replaced in place, which keeps the alert at its position in option-number order.
    // Without the placeholder the listing is returned as it is.
    if (at != std::string::npos) out.replace(at, unknown.size(), alert);
  }
  return out;
}

TEST(EventsFile, Frame) {
  ExpectFileFrame({"events.proto",
                   {"options.proto", "common.proto", "vinfra_events.proto", "semgr_events.proto",
                    "se_events.proto", "config_events.proto", "ssl_events.proto",
                    "res_mgr_events.proto", "cluster_events.proto", "metric_events.proto",
                    "vs_mgr_events.proto", "cloud_events.proto", "syserr.proto", "anomalyzer.proto",
                    "healthscore_events.proto", "upgrade_events.proto", "network_events.proto",
                    "res_monitor_events.proto", "dos.proto", "server_autoscale.proto",
                    "apic_events.proto", "gslb_events.proto", "pool.proto",
                    "scheduler_events.proto", "dns_events.proto"},
                   {"EventContextSystemUuidPrefix", "EventContextAppUuidPrefix", "EventDetails",
                    "EventLog", "EventApiInfo", "EventLogAlertScriptParams", "EventGenParams"},
                   {"EventPage", "EventId", "EventModule", "EventContext", "EventInternalType"}},
                  {.proto2 = true, .no_nested_enums = true, .no_oneofs = true});
  const google::protobuf::FileDescriptor* file = EventLog::descriptor()->file();
  // The listing is empty although cc_generic_services is set, because it covers custom options
  // only; built-in file options need their own checks.
  EXPECT_EQ(AllOptions(file->options()), "");
  EXPECT_TRUE(file->options().cc_generic_services());
  // This asks for presence, not value: an explicit false in the schema would fail here although it
  // reads the same as leaving the option out.
  EXPECT_FALSE(file->options().has_py_generic_services());
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->options().ByteSizeLong(), 0u) << file->message_type(i)->name();
  }
}

TEST(EventsFile, SmallEnums) {
  struct Case {
    const EnumDescriptor* e;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {EventModule_descriptor(),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23}},
      {EventContext_descriptor(), {1, 2, 3, 4}},
      {EventPage_descriptor(), {1001, 1002, 1003, 1004, 1005, 1006, 1007, 2000}},
      {EventInternalType_descriptor(), {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name());
    // The vectors are compared element by element, so the order of the values counts as well as
    // the numbers.
    EXPECT_EQ(Numbers(c.e), c.numbers);
    for (int i = 0; i < c.e->value_count(); ++i) {
      EXPECT_EQ(c.e->value(i)->options().ByteSizeLong(), 0u) << c.e->value(i)->name();
    }
  }
  // The two-column table of the modules reads down its columns.
  EXPECT_EQ(EventModule_descriptor()->value(13)->name(), "CLOUD_CONNECTOR");
  // Index and number part ways after the gap at 17: value(13) has number 13, but value(17) has
  // number 18.
  EXPECT_EQ(EventModule_descriptor()->value(17)->name(), "RES_MONITOR");
  EXPECT_FALSE(EventModule_IsValid(17));
  EXPECT_FALSE(EventPage_IsValid(1008));
  EXPECT_FALSE(EventPage_IsValid(1999));
  // The page numbers run from 1001 to 1007 and then jump to 2000, so both ends of the gap are
  // probed above.
  EXPECT_TRUE(EventPage_IsValid(2000));
}

TEST(EventId, NumberingAndNames) {
  const EnumDescriptor* e = EventId_descriptor();
  // The count is asserted before the rest because value(0) below needs a value to exist.
  ASSERT_EQ(e->value_count(), 460);
  std::vector<int> numbers = Numbers(e);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Sorting alone would let two names share a number, since equal neighbours still count as
  // sorted. The set drops duplicates, so a size of 460 proves every number distinct.
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), 460u);
  EXPECT_EQ(e->value(0)->name(), "VINFRA_DISC_DC");
  EXPECT_EQ(e->options().ByteSizeLong(), 0u);

  // These numbers sit in different ranges of the catalogue, several of them right beside a hole:
  // 1026 is valid and 1027 is not, 12001 is valid and 12002 is not.
  for (int n : {1001, 1026, 2001, 4501, 6801, 9100, 9109, 13312, 10001, 10006, 10726, 10851,
                12001, 12113, 13000, 13257}) {
    EXPECT_TRUE(EventId_IsValid(n)) << n;
  }
  // Gaps inside the ranges and numbers just outside them. The generated check knows each single
  // value, so being between two valid numbers is not enough.
  for (int n : {0, 1000, 1027, 3008, 3009, 4002, 4003, 6013, 6025, 6029, 9103, 13313, 10000, 10500,
                10525, 10705, 10943, 11005, 11718, 12002, 12154, 13004, 13211, 13260, 13271}) {
    EXPECT_FALSE(EventId_IsValid(n)) << n;
  }

  EventId id;
  // Names are matched letter by letter, and the Q is part of this one. Renaming the value would
  // break every reader that looks it up by text, even though its number stayed 1026.
  EXPECT_TRUE(EventId_Parse("VCENTER_NETWQRK_OBJECT_LIMIT_REACHED", &id));
  EXPECT_EQ(id, 1026);
  EXPECT_FALSE(EventId_Parse("VCENTER_NETWORK_OBJECT_LIMIT_REACHED", &id));
  EXPECT_EQ(EventId_Name(VS_FAULT), "VS_FAULT");
  EXPECT_EQ(static_cast<int>(VS_FAULT), 13301);
  EXPECT_EQ(static_cast<int>(CC_IP_DETACH_FAILURE), 10913);
  EXPECT_EQ(static_cast<int>(SSL_CERT_RENEW_FAILED), 8004);
}

// How many identifiers carry each option: an option dropped, doubled or put
// on the wrong identifiers changes a count.
TEST(EventId, OptionCountsPerColumn) {
  // One row per option: its name and how many of the identifiers must have it set.
  struct Column {
    const char* name;
    int set_on;
  };
  // event_desc is not counted here: 455 identifiers have a description
  // template in the full event set, and libkuvmsg carries 218 of them so far;
  // the others are left unset, so their events go out without one (see the
  // README).
  const Column columns[] = {
      {"event_desc_func", 5},       {"event_details", 444},       {"event_object", 352},
      {"event_internal", 116},      {"ignore_event_details", 38}, {"generic_event", 15},
      {"is_security_event", 4},     {"event_page_pool", 46},      {"event_page_vs", 173},
      {"event_page_se", 100},       {"event_page_cntlr", 216},    {"event_page_admin_account", 2},
      {"event_page_audit_trail", 15}, {"event_page_all", 16},     {"sysev_alert_options", 91},
  };
  const EnumDescriptor* e = EventId_descriptor();
  for (const Column& c : columns) {
    int set = 0;
    for (int i = 0; i < e->value_count(); ++i) {
      // An option counts when it is set, whatever its value. A flag written out as false would be
      // counted too, which is why the loop further down checks the values.
      if (kuv::testing::schema::OptionText(e->value(i)->options(), c.name)) ++set;
    }
    EXPECT_EQ(set, c.set_on) << c.name;
  }
  // No identifier has both a template and a formatter; every flag set is true.
  for (int i = 0; i < e->value_count(); ++i) {
    // Having neither is accepted here, since an identifier may lack a template. Only the two
    // together fail, as they would give one event two sources for its description.
    const EnumValueOptions& o = e->value(i)->options();
    EXPECT_FALSE(o.HasExtension(event_desc) && o.HasExtension(event_desc_func))
        << e->value(i)->name();
    for (const char* flag : {"event_internal", "ignore_event_details", "generic_event",
                             "is_security_event", "event_page_pool", "event_page_vs",
                             "event_page_se", "event_page_cntlr", "event_page_admin_account",
                             "event_page_audit_trail", "event_page_all"}) {
      auto v = kuv::testing::schema::OptionText(o, flag);
      // An unset flag yields no value and is passed over, so absence is fine while an explicit
      // false is a failure.
      if (v) EXPECT_EQ(*v, "true") << e->value(i)->name() << " " << flag;
    }
  }
}

TEST(EventId, SystemAlerts) {
  // The key is alert name and level together, so one name used at two levels makes two groups, as
  // with System-SSL-Alert at high and medium.
  std::map<std::pair<std::string, std::string>, int> groups;
  const EnumDescriptor* e = EventId_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueOptions& o = e->value(i)->options();
    // Identifiers without an alert must be skipped first: reading the option from them would
    // return the default alert and add it to the groups.
    if (!o.HasExtension(sysev_alert_options)) continue;
    const AlertOptions& a = o.GetExtension(sysev_alert_options);
    // Only level and name are assigned: threshold and scope stay at their defaults.
    EXPECT_TRUE(a.has_level() && a.has_name()) << e->value(i)->name();
    EXPECT_FALSE(a.has_threshold() || a.has_cfg_scope()) << e->value(i)->name();
    ++groups[{a.name(), AlertLevel_Name(a.level())}];
  }
  const std::map<std::pair<std::string, std::string>, int> want = {
      {{"System-CC-Alert", "ALERT_HIGH"}, 60},
      {{"System-CC-Alert", "ALERT_MEDIUM"}, 3},
      {{"System-CC-Alert", "ALERT_LOW"}, 1},
      {{"System-Controller-Alert", "ALERT_HIGH"}, 9},
      {{"System-SE-Alert", "ALERT_HIGH"}, 7},
      {{"System-VS-Alert", "ALERT_HIGH"}, 5},
      {{"System-VS-Alert", "ALERT_LOW"}, 1},
      {{"System-SE-IP6-DAD-Failed", "ALERT_HIGH"}, 1},
      {{"System-SE-Grp-Flavor-Update-Alert", "ALERT_MEDIUM"}, 1},
      {{"System-SSL-Alert", "ALERT_HIGH"}, 1},
      {{"System-SSL-Alert", "ALERT_MEDIUM"}, 2},
  };
  // Comparing whole maps also catches a group that is not expected at all. The counts add up to
  // 91, the number of identifiers with sysev_alert_options in the column table, so the two tables
  // must be changed together.
  EXPECT_EQ(groups, want);

  const AlertOptions& dc_del = Event(1007)->options().GetExtension(sysev_alert_options);
  EXPECT_EQ(dc_del.level(), ALERT_HIGH);
  EXPECT_EQ(dc_del.name(), "System-CC-Alert");
  // Neither threshold nor scope is assigned on this identifier; both values come from the defaults
  // that AlertOptions declares.
  EXPECT_EQ(dc_del.threshold(), 1u);
  EXPECT_EQ(dc_del.cfg_scope(), ALERT_CONFIG_SCOPE_TENANT);

  // Reading an unset alert does not fail but gives a default one named System-Default. Code that
  // must know whether an event raises an alert has to ask HasExtension before it reads.
  const EnumValueOptions& none = Event(1001)->options();
  EXPECT_FALSE(none.HasExtension(sysev_alert_options));
  EXPECT_EQ(none.GetExtension(sysev_alert_options).threshold(), 1u);
  EXPECT_EQ(none.GetExtension(sysev_alert_options).name(), "System-Default");
}

// Identifiers given with every option; the listing is in option-number order.
TEST(EventId, TellingRows) {
  // Quotes inside a template are part of the option's text and are compared too: 3024 has them
  // around its text, 13257 has none. The formatter's option number is higher than those of the
  // page flags, so event_desc_func comes after them in 1010 and 12052.
  const std::map<int, std::string> want = {
      {1007,
       "event_desc='vCenter %s Discovery Datacenter %s deleted from vCenter' % (pb.vcenter, "
       "pb.obj_name), event_details=VinfraVcenterObjDeleteDetails, event_object=Cluster, "
       "sysev_alert_options=ALERT_HIGH/System-CC-Alert, event_page_cntlr=true, "
       "ignore_event_details=true"},
      {1010,
       "event_details=VinfraDiscSummaryDetails, event_object=Cluster, event_page_cntlr=true, "
       "ignore_event_details=true, "
       "event_desc_func=kuv.util.event_formatters.vinfra_disc_complete_event_desc_func"},
      {3024, "event_desc='Deleting networks from Service Engine failed'"},
      {6036,
       "event_desc='Flow table usage over Threshold %d %% Current  %d %%' % (pb.threshold, "
       "pb.current_value), event_details=MetricThresoldUpDetails, event_object=ServiceEngine, "
       "event_page_se=true, ignore_event_details=true, is_security_event=true"},
      {7001,
       "event_desc='Config %s create status is %s (performed by user %s)' % (pb.resource_name, "
       "pb.status.lower(), pb.user), generic_event=true"},
      {7004,
       "event_desc='User %s login (%s) from %s' % (pb.user,pb.status,pb.client_ip), "
       "event_object=ConfigUserLogin, event_page_audit_trail=true"},
      {9108,
       "event_desc='Process %s/PID %d exceeded memory limits (actual=%d KB/limit=%d KB)' % "
       "(pb.process, pb.pid, pb.memory_used, pb.limit), event_details=MemoryBalancerInfo, "
       "event_object=Cluster, sysev_alert_options=ALERT_HIGH/System-Controller-Alert, "
       "event_page_cntlr=true"},
      {10621,
       "event_desc='Autoscaling groups - %s deleted from AWS' % pb.asgs, "
       "event_details=AWSASGDelete, event_object=Pool, "
       "sysev_alert_options=ALERT_LOW/System-CC-Alert, event_page_pool=true"},
      {11712,
       "event_desc='Created tenant %s' % (pb.tenant_name), "
       "event_details=ApicAgentGenericEventDetails, event_object=Tenant, event_internal=true, "
       "event_page_admin_account=true, event_page_audit_trail=true"},
      {12052,
       "event_details=DosAttackEventDetails, event_object=ServiceEngine, event_internal=true, "
       "event_page_vs=true, event_page_se=true, "
       "event_desc_func=kuv.util.event_formatters.dos_attack_event_desc_func, "
       "is_security_event=true"},
      {13201, "event_desc='GCP connection setup success', event_internal=true, event_page_cntlr=true"},
      {13257,
       "event_desc=Flushing virtual service DNS records failed, event_details=DNSVsSyncInfo, "
       "event_object=VirtualService, sysev_alert_options=ALERT_LOW/System-VS-Alert, "
       "event_page_vs=true"},
  };
  for (const auto& [number, options] : want) EXPECT_EQ(EventOptions(number), options) << number;

  // The GSLB identifiers are listed on no page; 6050/6051 name a message no schema defines.
  for (int n : {13000, 13001, 13002, 13003}) {
    // All the page options begin with "event_page", so one search for that prefix rules out every
    // page at once, event_page_all included.
    EXPECT_EQ(EventOptions(n).find("event_page"), std::string::npos) << n;
  }
  EXPECT_EQ(Event(6050)->options().GetExtension(event_details), "SeHmEventDetails");
  EXPECT_FALSE(Event(7001)->options().HasExtension(event_details));
  // An unset text option reads as an empty string, so only HasExtension can tell "not set" from
  // "set to nothing".
  EXPECT_EQ(Event(7001)->options().GetExtension(event_details), "");
  // 1010 gets its description from a formatter, so it must not have a template as well.
  EXPECT_FALSE(Event(1010)->options().HasExtension(event_desc));
}

// Templates carried over from their statement beside a twin identifier.
TEST(EventId, TwinTemplates) {
  // The part after the % sign is stored as plain text and is not evaluated here, so spaces count:
  // 13253 has none around its % while 3021 does.
  const std::map<int, std::string> want = {
      {3021, "'Virtual service %s (%s) added to Service Engine %s. Role: %s' % (pb.vs_name, pb.ip, "
             "pb.se_name, pb.type)"},
      {4528, "'Vip Scale-In'"},
      {7003, "'Config %s delete status is %s (performed by %s)' % (pb.resource_name, "
             "pb.status.lower(), pb.user)"},
      {9106, "'Kuv Quastor system rollback failed and was aborted'"},
      {10859, "Service Engine delete failed."},
      {11809, "Service Engine delete failed."},
      {11814, "ContainerCloud list of hosts has changed"},
      {10729, "Docker UCP image upload success"},
      {13253, "'VIP %s de-registered failed for %s'%(pb.vip.addr if not pb.HasField('fip') else "
              "pb.fip.addr, ','.join([str(d.fqdn) for d in pb.dns_info]))"},
  };
  for (const auto& [number, text] : want) {
    // A template that was left unset would read as an empty string and fail this comparison, so no
    // separate presence check is needed.
    EXPECT_EQ(Event(number)->options().GetExtension(event_desc), text) << number;
  }
}

// Every details message an identifier names is the type of exactly one field
// of the union; the field's number need not be the identifier's.
TEST(EventDetailsUnion, IdentifiersPickOneField) {
  const Descriptor* d = EventDetails::descriptor();
  // Maps the short name of each member's message type to the numbers of the fields that use it.
  // More than one number under a name would make the choice of field ambiguous.
  std::map<std::string, std::vector<int>> by_type;
  for (int i = 0; i < d->field_count(); ++i) {
    by_type[d->field(i)->message_type()->name()].push_back(d->field(i)->number());
  }
  const EnumDescriptor* e = EventId_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueOptions& o = e->value(i)->options();
    if (!o.HasExtension(event_details)) continue;
    const std::string& type = o.GetExtension(event_details);
    // No field of the union has this type, so the rule below could not hold for it.
    if (type == "SeHmEventDetails") continue;
    // Looking up a type the union lacks inserts an empty list, so it fails here with size 0. The
    // assertion ends the test at once, which keeps the lookups after the loop from running on
    // incomplete data.
    ASSERT_EQ(by_type[type].size(), 1u) << e->value(i)->name() << " " << type;
  }
  // Goes from event number to details type to field number. The .at(0) throws on an empty list, so
  // this is only for events whose details type has a field in the union.
  auto field_of = [&](int event) {
    return by_type[Event(event)->options().GetExtension(event_details)].at(0);
  };
  EXPECT_EQ(field_of(13301), 5015);
  // Here the field number is one above the event number. Several events may share a field: 6036
  // and 12001 both name MetricThresoldUpDetails, which is field 10001.
  EXPECT_EQ(field_of(9108), 9109);
  EXPECT_EQ(field_of(12108), 5008);
  EXPECT_EQ(field_of(12001), 10001);
  EXPECT_EQ(field_of(11701), 1002);
}

TEST(EventDetailsUnion, Shape) {
  const Descriptor* d = EventDetails::descriptor();
  ASSERT_EQ(d->field_count(), 149);
  std::vector<int> numbers = kuv::testing::schema::DeclaredNumbers(d);
  // The fields are declared in rising order, so the first and last entries are also the lowest and
  // highest numbers in use.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(numbers.front(), 1001);
  EXPECT_EQ(numbers.back(), 13501);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Optional members let a record carry just the details that fit its event; a required one
    // would make every other record incomplete.
    EXPECT_TRUE(f->is_optional()) << f->name();
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE) << f->name();
    EXPECT_EQ(f->containing_oneof(), nullptr) << f->name();
    // This is the one member with an option, so the loop expects nothing on all the others.
    if (f->name() == "aws_asg_deletion_details") {
      EXPECT_EQ(AllOptions(f->options()), "introduced_in=17.2.10,18.1.2");
    } else {
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
    }
  }
  EXPECT_EQ(d->FindFieldByNumber(10606)->name(), "container_cloud_sevice");
  EXPECT_EQ(d->FindFieldByNumber(10001)->message_type()->name(), "MetricThresoldUpDetails");
  EXPECT_EQ(d->FindFieldByNumber(5003)->message_type()->file()->name(), "upgrade_events.proto");
  // Numbers between two members can be free; a lookup of one gives null, not the nearest field.
  EXPECT_EQ(d->FindFieldByNumber(5013), nullptr);
}

TEST(EventDetailsUnion, Encoding) {
  EventDetails u;
  EXPECT_EQ(Wire(u), "");
  // Asking for the mutable member is enough to set it, even with nothing inside. Its key is 1001 *
  // 8 + 2 = 8010, which takes two bytes, CA 3E, and the 00 is the length of the empty member.
  u.mutable_disc_summary();
  EXPECT_EQ(Wire(u), "CA 3E 00");

  EventDetails oci;
  oci.mutable_oci_info();
  // Field 13501, the highest in the union, has the key 13501 * 8 + 2 = 108010 and so needs three
  // bytes.
  EXPECT_EQ(Wire(oci), "EA CB 06 00");

  // Not a oneof: both members are kept and written in number order.
  EventDetails two;
  // The order of these two calls has no effect on the bytes. The output begins with 8A F4 03,
  // which is 64010 = 8001 * 8 + 2, so the member numbered 8001 comes first.
  two.mutable_cluster_node_add_details();
  two.mutable_ssl_expire_details();
  const std::string bytes = Partial(two);
  EXPECT_EQ(Hex(bytes).substr(0, 8), "8A F4 03");
  EventDetails back;
  // Partial parsing leaves out the check for required fields, so the test depends only on which
  // members arrive.
  ASSERT_TRUE(back.ParsePartialFromString(bytes));
  EXPECT_TRUE(back.has_ssl_expire_details());
  EXPECT_TRUE(back.has_cluster_node_add_details());

  // Field 1001 with the varint wire type is no disc_summary.
  auto wrong = Parse("EventDetails", "C8 3E 05");
  // C8 3E is 8008 = 1001 * 8 + 0, the right number with the wrong wire type. The value 5 is kept
  // among the unknown fields instead of being read as a message.
  EXPECT_FALSE(static_cast<const EventDetails&>(*wrong).has_disc_summary());
  EXPECT_EQ(UnknownVarints(*wrong, 1001), std::vector<uint64_t>{5});

  // Reading an absent member yields its default instance and sets nothing.
  EventDetails empty;
  // Comparing addresses shows that the getter hands out the shared default object and creates no
  // member.
  EXPECT_EQ(&empty.anomaly_details(), &AnomalyEventDetails::default_instance());
  EXPECT_FALSE(empty.has_anomaly_details());
}

TEST(EventDetailsUnion, RequiredFieldsOfMembers) {
  EventDetails u;
  // All members are optional, so an empty union is complete. Once se_details exists, even empty,
  // its own required fields count for the whole union.
  EXPECT_TRUE(u.IsInitialized());
  u.mutable_se_details();
  EXPECT_FALSE(u.IsInitialized());
  // The error text lists every missing field by its path, so this also shows that name is the only
  // required field of se_details.
  EXPECT_EQ(u.InitializationErrorString(), "se_details.name");
}

TEST(EventLogRecord, DefaultsAndDeclaredDefaults) {
  EXPECT_EQ(DeclaredDefaults(EventLog::descriptor()),
            "internal=EVENT_INTERNAL, ignore_event_details_display=false, is_security_event=false");
  EXPECT_EQ(DeclaredDefaults(EventLogAlertScriptParams::descriptor()), "");
  EXPECT_EQ(DeclaredDefaults(EventGenParams::descriptor()), "");

  EventLog e;
  EXPECT_EQ(e.internal(), EVENT_INTERNAL);
  // The enum fields without a declared default read as the first value of their enum, so an
  // untouched record looks like a VINFRA_DISC_DC event. Readers must check presence before they
  // trust such a value.
  EXPECT_EQ(e.context(), EVENT_CONTEXT_SYSTEM);
  EXPECT_EQ(e.event_id(), VINFRA_DISC_DC);
  EXPECT_EQ(e.module(), UNKNOWN);
  EXPECT_EQ(e.obj_type(), VIRTUALSERVICE);
  EXPECT_EQ(e.reason_code(), SYSERR_SUCCESS);
  EXPECT_FALSE(e.ignore_event_details_display());
  // The getters above return values although nothing is set, and these defaults are never written,
  // which is why the record has no bytes.
  EXPECT_FALSE(e.has_internal() || e.has_context() || e.has_ignore_event_details_display() ||
               e.has_is_security_event());
  EXPECT_EQ(Wire(e), "");
}

TEST(EventLogRecord, FieldOptions) {
  const std::map<std::string, std::string> want = {
      {"obj_type", "groupable=full"},
      {"event_id", "groupable=full"},
      {"module", "groupable=full"},
      {"obj_name", "groupable=full"},
      {"reason_code",
       "f_description=Reason code for generating the event. This would be added to the alert "
       "where it would say alert generated  on event with reason <reason code>, groupable=full"},
      {"event_details", "f_blob_message=true"},
      {"details_summary", "f_description=Summary of event details"},
      {"related_uuids",
       "f_description=related objects corresponding to the events, hyperlink_to=auto"},
      {"event_description",
       "f_description=Event Description for each Event  in the table view"},
      {"event_pages", "f_description=Pages in which event should come up"},
      {"tenant_name", "introduced_in=17.2.1"},
  };
  const Descriptor* d = EventLog::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // A field that is not in the table must have no custom option at all, so a new option on any
    // field of the record needs a row above.
    auto it = want.find(d->field(i)->name());
    EXPECT_EQ(AllOptions(d->field(i)->options()), it == want.end() ? "" : it->second)
        << d->field(i)->name();
  }
  EXPECT_EQ(AllOptions(EventLogAlertScriptParams::descriptor()->field(0)->options()),
            "f_typedef=timestamp_u64");
}

TEST(EventLogRecord, RequiredFields) {
  EventLog e;
  // The cast comes before the shift because a 32-bit integer cannot be shifted by 32 bits.
  e.set_report_timestamp(uint64_t{1700000000} << 32);
  e.set_event_id(SSL_CERT_EXPIRE);
  // The time and the identifier are not enough; module is the third required field and the last
  // one missing.
  EXPECT_FALSE(e.IsInitialized());
  e.set_module(UNKNOWN);  // presence counts, not the value
  EXPECT_TRUE(e.IsInitialized());

  // Details are optional, but once added they must be complete: an empty disc_summary makes a
  // finished record incomplete again, and the path in the error names the nested field.
  e.mutable_event_details()->mutable_disc_summary();
  EXPECT_FALSE(e.IsInitialized());
  EXPECT_EQ(e.InitializationErrorString(), "event_details.disc_summary.vcenter");

  EventLogAlertScriptParams p;
  p.set_report_timestamp(1);
  EXPECT_FALSE(p.IsInitialized());
  // This is also what the getter returns when nothing is set; the explicit call is what makes the
  // record complete.
  p.set_event_id(VINFRA_DISC_DC);
  EXPECT_TRUE(p.IsInitialized());
}

TEST(EventLogRecord, Encoding) {
  // tenant (100) is written last, with a two-byte key.
  EventLog e;
  // The setters run against the number order. The bytes are module (20 06), then tenant_name as
  // field 17 (8A 01), then tenant, whose key 100 * 8 + 2 = 802 becomes A2 06.
  e.set_tenant("admin");
  e.set_tenant_name("t");
  e.set_module(CONFIG);
  EXPECT_EQ(Wire(e), "20 06 8A 01 01 74 A2 06 05 61 64 6D 69 6E");

  // Not packed: one key per identifier.
  EventGenParams g;
  // 8001 is written as C1 3E, since 62 * 128 + 65 = 8001. The key 10, field 2 as a varint, comes
  // again before the second value.
  g.add_events(SSL_CERT_EXPIRE);
  g.add_events(SSL_CERT_RENEW);
  EXPECT_EQ(Wire(g), "10 C1 3E 10 C3 3E");
  auto packed = Parse("EventGenParams", "12 04 C1 3E C3 3E");
  // A reader takes the packed form as well (key 12, four bytes of values), but writing the message
  // again gives one key per value, so the bytes differ from the input.
  EXPECT_EQ(Wire(*packed), "10 C1 3E 10 C3 3E");

  // An identifier that is not one stays unknown; the record has no event_id.
  auto bad = Parse("EventLog", "08 01 18 A2 1F 20 06");
  const EventLog& rec = static_cast<const EventLog&>(*bad);
  EXPECT_FALSE(rec.has_event_id());
  EXPECT_FALSE(rec.IsInitialized());
  // A2 1F is 31 * 128 + 34 = 4002, one of the holes in the numbering. The number is still there
  // among the unknown fields, although the required event_id counts as missing.
  EXPECT_EQ(UnknownVarints(rec, 3), std::vector<uint64_t>{4002});
  // The unknown field moves behind the known ones, so the bytes come back complete but in another
  // order than they were read.
  EXPECT_EQ(Wire(rec), "08 01 20 06 18 A2 1F");
}

}  // namespace
