// Internal forms of configuration objects: vs_internal.proto (the internal
// record of a virtual service, its per-SE status and reference counters, the
// key-value, client-tracking, client and DNS tables) and the eight companion
// files that wrap one policy or profile with the reporting SE and process.
// File frames, declaration order where it differs from number order, the
// order of options within a field, required-field rules and worked encodings.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "analytics_profile_internal.pb.h"
#include "application_policy_internal.pb.h"
#include "application_profile_internal.pb.h"
#include "common.pb.h"
#include "dns.pb.h"
#include "health_monitor_internal.pb.h"
#include "l4_policy_internal.pb.h"
#include "network_policy_internal.pb.h"
#include "network_profile_internal.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "ssl_internal.pb.h"
#include "vs_internal.pb.h"

namespace {

using namespace kuv::testing::schema;

// Names of the required fields of a message, in declaration order.
std::vector<std::string> RequiredFields(const std::string& type) {
  std::vector<std::string> out;
  const Descriptor* d = Type(type);
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->is_required()) out.push_back(d->field(i)->name());
  return out;
}

// How many fields of a file set a custom field option.
int FieldsWithOption(const FileDescriptor* file, const std::string& option) {
  int n = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j)
      if (OptionText(d->field(j)->options(), option).has_value()) ++n;
  }
  return n;
}

// ---- File frames -----------------------------------------------------------------------------

TEST(InternalFormsFiles, VsInternalFrame) {
  ExpectFileFrame({"vs_internal.proto",
                   {"common.proto", "vs.proto", "vs_runtime.proto", "options.proto", "dns.proto"},
                   {"SestatusInternal",
                    "ApplicationProfileRefCnt",
                    "ServiceRefCnt",
                    "NetworkProfileRefCnt",
                    "HTTPRequestPolicyPoolRefCnt",
                    "HTTPPolicySetRefCnt",
                    "DnsPolicyRefCnt",
                    "L4PolicySetRefCnt",
                    "VirtualServiceRefCnt",
                    "ListeningSocket",
                    "SSLStatsInternal",
                    "SeLbEntry",
                    "CoreLbEntry",
                    "SeLbChEntry",
                    "VirtualServiceInternal",
                    "CpsDoserFilter",
                    "KeyvalInternalEntry",
                    "KeyvalInternal",
                    "KeyvalCacheInternal",
                    "KeyvalHandleInternal",
                    "KeyvalSummaryInternal",
                    "CltrackInternalMetricsEntry",
                    "CltrackInternalEntry",
                    "CltrackInternal",
                    "CltrackHandleInternal",
                    "CltrackSummaryInternal",
                    "ClientInternalEntry",
                    "ClientInternal",
                    "ClientSummaryInternal",
                    "DnsResponseSrvEntry",
                    "DnsResponseNsEntry",
                    "DnsResponseEntry",
                    "DnsTableEntry",
                    "DnsTable"},
                   {}},
                  {.proto2 = true, .no_nested_enums = true, .no_oneofs = true});

  // The file declares no service, yet both generic-services flags stand in
  // its descriptor, and nothing else does.
  const FileDescriptor* file = File("vs_internal.proto");
  ASSERT_NE(file, nullptr);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_TRUE(proto.options().cc_generic_services());
  EXPECT_TRUE(proto.options().py_generic_services());
  google::protobuf::FileOptions only_flags;
  only_flags.set_cc_generic_services(true);
  only_flags.set_py_generic_services(true);
  EXPECT_EQ(proto.options().SerializeAsString(), only_flags.SerializeAsString());

  // No message option anywhere; 24 introduced_in, 2 deprecated_in, 2 help texts.
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->options().ByteSizeLong(), 0u) << file->message_type(i)->name();
  EXPECT_EQ(FieldsWithOption(file, "introduced_in"), 24);
  EXPECT_EQ(FieldsWithOption(file, "deprecated_in"), 2);
  EXPECT_EQ(FieldsWithOption(file, "f_description"), 2);
  EXPECT_TRUE(DeclaredDefaults(file).empty());
}

TEST(InternalFormsFiles, CompanionFrames) {
  const FileFrame companions[] = {
      {"application_policy_internal.proto", {"application_policy.proto"}, {"HTTPPolicySetInternal"}, {}},
      {"application_profile_internal.proto",
       {"options.proto", "application_profile.proto"},
       {"ApplicationProfileInternalRtmL4", "ApplicationProfileInternal"},
       {}},
      {"health_monitor_internal.proto", {"health_monitor.proto"}, {"HealthMonitorInternal"}, {}},
      {"network_policy_internal.proto", {"network_policy.proto"}, {"NetworkSecurityPolicyInternal"}, {}},
      {"network_profile_internal.proto", {"network_profile.proto"}, {"NetworkProfileInternal"}, {}},
      {"ssl_internal.proto", {"ssl.proto"}, {"SSLProfileInternal", "SSLKeyAndCertificateCliRequest"}, {}},
      {"analytics_profile_internal.proto", {"analytics_profile.proto"}, {"AnalyticsProfileInternal"}, {}},
      {"l4_policy_internal.proto", {"l4_policy.proto"}, {"L4PolicySetInternal"}, {}},
  };
  for (const FileFrame& frame : companions) {
    ExpectFileFrame(frame, {.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true});
    const FileDescriptor* file = File(frame.file);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(DeclaredDefaults(file).empty()) << frame.file;
  }
  // The only option of the eight files.
  EXPECT_EQ(OptionText(Type("ApplicationProfileInternal")->FindFieldByName("app_rtm_l4")->options(), "deprecated_in"),
            "18.1.3");
}

// ---- Declaration order -----------------------------------------------------------------------

TEST(InternalFormsOrder, DeclarationOrderWhereItDiffersFromNumbers) {
  struct Case {
    const char* type;
    std::vector<int> declared;
  };
  const Case cases[] = {
      {"SSLStatsInternal", {9, 11, 12, 13, 18, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24}},
      {"VirtualServiceInternal", {3,  4,  1,  2,  5,  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28,
                                  26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 43, 44, 45, 50, 51, 52, 53,
                                  54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 74}},
      {"ApplicationProfileInternal", {4, 5, 1, 2, 3}},
      {"HealthMonitorInternal", {7, 8, 1}},
      {"NetworkProfileInternal", {4, 5, 1, 2}},
      {"SSLProfileInternal", {2, 3, 1}},
      // Number order, with the gaps kept.
      {"SestatusInternal", {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                            23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42}},
      {"DnsResponseEntry", {1, 2, 3, 4, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Type(c.type);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DeclaredNumbers(d), c.declared) << c.type;
  }
}

TEST(InternalFormsOrder, WireFollowsNumbersNotDeclaration) {
  VirtualServiceInternal vs;
  vs.set_se_uuid("s");
  vs.mutable_oper_status();
  EXPECT_EQ(Wire(vs), "0A 00 1A 01 73");
  vs.Clear();
  vs.set_vs_conn_pool_type("p");
  vs.mutable_ssl();
  EXPECT_EQ(Wire(vs), "DA 01 00 E2 01 01 70");

  SSLStatsInternal ssl;
  ssl.set_ssl_sessions_corrupt(1);
  ssl.set_tls_tickets_renewed(2);
  EXPECT_EQ(Wire(ssl), "88 01 02 90 01 01");

  ApplicationProfileInternal app;
  app.set_se_uuid("s");
  app.set_proc_id("p");
  app.mutable_application_profile_config();
  app.set_app_cfg_ref_l4(1);
  app.add_app_rtm_l4();
  EXPECT_EQ(Wire(app), "0A 00 10 01 1A 00 22 01 73 2A 01 70");
}

// ---- Option order within a field -------------------------------------------------------------

// Serialized options keep the order of the schema only in the descriptor
// embedded in the library; parsed FieldOptions re-sort extensions by number.
std::string EmbeddedDescriptor() {
  return std::string(descriptor_table_vs_5finternal_2eproto.descriptor, descriptor_table_vs_5finternal_2eproto.size);
}

TEST(InternalFormsOptions, HelpTextsAndTheirPlaceAfterIntroducedIn) {
  const std::string raw = EmbeddedDescriptor();
  struct Case {
    const char* type;
    const char* field;
    const char* introduced_in;
    const char* help;
  };
  const Case cases[] = {
      {"VirtualServiceInternal", "sent_scaleout_ready", "18.1.5", "VS Scaleout Ready status from the SE."},
      {"DnsTable", "authoritative_domains", "17.1.6,17.2.2", "Authoritative domains for this DNS VS."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const auto& opts = Type(c.type)->FindFieldByName(c.field)->options();
    EXPECT_EQ(OptionText(opts, "introduced_in"), c.introduced_in);
    EXPECT_EQ(OptionText(opts, "f_description"), c.help);
    const std::string declared = LengthDelimited(60029, c.introduced_in) + LengthDelimited(60004, c.help);
    const std::string swapped = LengthDelimited(60004, c.help) + LengthDelimited(60029, c.introduced_in);
    EXPECT_TRUE(EmbeddedFieldOptionsAre(raw, declared));
    EXPECT_EQ(raw.find(swapped), std::string::npos);
  }
}

TEST(InternalFormsOptions, ReleaseTextsThePartsSingleOut) {
  struct Case {
    const char* type;
    const char* field;
    const char* option;
    const char* value;
  };
  const Case cases[] = {
      {"SestatusInternal", "notified_controller", "deprecated_in", "17.1.3"},
      {"SestatusInternal", "num_hb_v1_rqs_sent", "introduced_in", "17.1.1"},
      {"SestatusInternal", "too_early_for_hb_issues", "introduced_in", "17.1.3"},
      {"SestatusInternal", "num_lb_msgs_rcvd", "introduced_in", "17.2.8"},
      {"SestatusInternal", "sec_idx", "introduced_in", "18.1.2"},
      {"VirtualServiceRefCnt", "app_profile_refcnt", "deprecated_in", "18.1.3"},
      {"SeLbChEntry", "skips", "introduced_in", "17.2.1"},
      {"VirtualServiceInternal", "ds_uuids_len", "introduced_in", "17.2.1"},
      {"VirtualServiceInternal", "placement_core", "introduced_in", "17.2.5"},
      {"KeyvalHandleInternal", "num_malloc_failures_dp", "introduced_in", "17.1.1"},
      {"KeyvalHandleInternal", "num_start_ageing_ignored", "introduced_in", "17.1.8,17.2.3"},
      {"DnsTableEntry", "wildcard", "introduced_in", "17.1.1"},
      {"DnsTableEntry", "algorithm", "introduced_in", "17.1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptionText(Type(c.type)->FindFieldByName(c.field)->options(), c.option), c.value)
        << c.type << "." << c.field;
  }
  // The deprecated fields carry nothing.
  EXPECT_EQ(Type("SestatusInternal")->FindFieldByName("deprecated1")->options().ByteSizeLong(), 0u);
  EXPECT_EQ(Type("SestatusInternal")->FindFieldByName("deprecated2")->options().ByteSizeLong(), 0u);
}

// ---- Required fields -------------------------------------------------------------------------

TEST(InternalFormsRequired, RequiredFieldsPerMessage) {
  struct Case {
    const char* type;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"HTTPPolicySetRefCnt", {"policy_refcnt"}},
      {"DnsPolicyRefCnt", {"policy_refcnt"}},
      {"L4PolicySetRefCnt", {"policyset_refcnt"}},
      {"SSLStatsInternal",
       {"ssl_sessions_created", "ssl_sessions_deleted", "ssl_sessions_hits", "ssl_sessions_misses",
        "tls_tickets_issued", "tls_tickets_received"}},
      {"KeyvalHandleInternal", {"redis_sync"}},
      {"DnsTableEntry", {"fqdn"}},
      {"HTTPPolicySetInternal", {"uuid", "name"}},
      {"ApplicationProfileInternalRtmL4",
       {"app_rtm_uuid_l4", "app_rtm_name_l4", "app_rtm_type_l4", "app_rtm_vserver_uuid_l4", "app_rtm_vserver_name_l4",
        "app_rtm_ref_l4"}},
      {"ApplicationProfileInternal", {"application_profile_config", "app_cfg_ref_l4"}},
      {"HealthMonitorInternal", {"health_monitor_config"}},
      {"NetworkSecurityPolicyInternal", {}},
      {"NetworkProfileInternal", {"np_rtm_ref_l4"}},
      {"SSLProfileInternal", {}},
      {"SSLKeyAndCertificateCliRequest", {}},
      {"AnalyticsProfileInternal", {"anp_rtm_ref_l4"}},
      {"L4PolicySetInternal", {"uuid", "name"}},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredFields(c.type), c.required) << c.type;

  // Everything else in vs_internal is optional or repeated.
  const FileDescriptor* file = File("vs_internal.proto");
  int required = 0;
  for (int i = 0; i < file->message_type_count(); ++i)
    required += static_cast<int>(RequiredFields(file->message_type(i)->name()).size());
  EXPECT_EQ(required, 1 + 1 + 1 + 6 + 1 + 1);
}

TEST(InternalFormsRequired, CheckDescendsIntoSetRecordsAndListElements) {
  struct Case {
    const char* type;
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"VirtualServiceInternal", "", true},
      {"VirtualServiceInternal", "sestatuslist {}", true},
      {"VirtualServiceInternal", "ssl {}", false},
      {"VirtualServiceInternal",
       "ssl { ssl_sessions_created: 0 ssl_sessions_deleted: 0 ssl_sessions_hits: 0 ssl_sessions_misses: 0 "
       "tls_tickets_issued: 0 }",
       false},
      {"VirtualServiceInternal",
       "ssl { ssl_sessions_created: 0 ssl_sessions_deleted: 0 ssl_sessions_hits: 0 ssl_sessions_misses: 0 "
       "tls_tickets_issued: 0 tls_tickets_received: 0 }",
       true},
      {"VirtualServiceInternal", "refcnts { dns_policy_refcnt { policy_refcnt: 1 } dns_policy_refcnt {} }", false},
      {"VirtualServiceInternal", "refcnts { service_refcnt {} fe_np_refcnt {} app_profile_refcnt {} }", true},
      {"VirtualServiceInternal", "oper_status { last_changed_time { secs: 1 } }", false},
      {"HTTPPolicySetRefCnt", "pool_refcnt {} pool_refcnt {}", false},
      {"HTTPPolicySetRefCnt", "policy_refcnt: 0 pool_refcnt {}", true},
      {"CpsDoserFilter", "cps_doser_mask: 24", true},
      {"CpsDoserFilter", "cps_doser_end_ip {}", false},
      {"KeyvalSummaryInternal", "num_keyval_objs: 7", true},
      {"KeyvalSummaryInternal", "keyval_handle_internal {}", false},
      {"KeyvalSummaryInternal", "keyval_handle_internal { redis_sync: 0 }", true},
      {"ClientInternal",
       "client_entry { client_ip { addr: \"10.0.0.1\" type: V4 } } client_entry { client_ip { addr: \"10.0.0.2\" } }",
       false},
      {"ClientInternal", "", true},
      {"DnsTable", "dns_entries { fqdn: \"a.example\" } dns_entries {}", false},
      {"DnsTable", "dns_entries { fqdn: \"a.example\" rsp { srv {} ns { nsname: \"n\" } } }", true},
      {"DnsTable", "dns_entries { fqdn: \"a.example\" rsp { ns { ip { addr: \"1.1.1.1\" } } } }", false},
      {"ApplicationProfileInternalRtmL4",
       "app_rtm_uuid_l4: \"u\" app_rtm_name_l4: \"n\" app_rtm_vserver_uuid_l4: \"v\" app_rtm_vserver_name_l4: \"w\" "
       "app_rtm_ref_l4: 0",
       false},
      {"HealthMonitorInternal", "se_uuid: \"s\" proc_id: \"p\"", false},
      {"NetworkSecurityPolicyInternal", "", true},
      {"SSLProfileInternal", "", true},
      {"SSLProfileInternal", "ssl_profile_config { uuid: \"u\" name: \"n\" }", false},
      {"NetworkProfileInternal", "np_rtm_ref_l4: 0", true},
      {"AnalyticsProfileInternal", "anp_rtm_ref_l4: -1", true},
      {"AnalyticsProfileInternal", "se_uuid: \"s\"", false},
      {"HTTPPolicySetInternal", "uuid: \"u\" name: \"n\" http_policy_set { uuid: \"p\" name: \"q\" }", false},
      {"HTTPPolicySetInternal",
       "uuid: \"u\" name: \"n\" http_policy_set { uuid: \"p\" name: \"q\" tenant_uuid: \"t\" }", true},
      {"L4PolicySetInternal",
       "uuid: \"u\" name: \"n\" l4_policy_set { l4_connection_policy { rules { match { client_ip {} } } } }", false},
      {"L4PolicySetInternal",
       "uuid: \"u\" name: \"n\" l4_policy_set { l4_connection_policy { rules { match { client_ip { match_criteria: "
       "IS_IN } } } } }",
       true},
  };
  for (const Case& c : cases) {
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.complete) << c.type << " { " << c.text << " }";
    // The ordinary parse rejects what the check rejects; the partial parse does not.
    auto again = kuv::testing::schema::New(c.type);
    EXPECT_EQ(again->ParseFromString(m->SerializePartialAsString()), c.complete) << c.type;
  }
}

// ---- Encodings -------------------------------------------------------------------------------

TEST(InternalFormsWire, WorkedEncodings) {
  KeyvalHandleInternal handle;
  EXPECT_EQ(Wire(handle), "");
  EXPECT_FALSE(handle.IsInitialized());
  handle.set_redis_sync(0);
  EXPECT_EQ(Wire(handle), "08 00");
  EXPECT_TRUE(handle.IsInitialized());
  handle.set_num_redis_sent_ag(1);
  handle.add_keyval_cache_internal()->set_core_num(2);
  handle.add_keyval_cache_internal()->set_core_num(3);
  handle.set_num_redis_bad_key(4);
  EXPECT_EQ(Wire(handle), "08 00 60 01 6A 02 08 02 6A 02 08 03 70 04");
  handle.Clear();
  handle.set_redis_sync(-1);
  EXPECT_EQ(Wire(handle), "08 FF FF FF FF FF FF FF FF FF 01");

  // From field 16 on a tag takes two bytes.
  SestatusInternal status;
  status.set_se_hm_err_rsps(0);
  status.set_vs_bps(0);
  EXPECT_EQ(Wire(status), "78 00 80 01 00");
  status.Clear();
  status.set_se_hm_rsp_loss(-1);
  status.set_is_primary(2);
  status.set_selist_version(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Wire(status), "18 02 48 FF FF FF FF FF FF FF FF FF 01 C8 02 FF FF FF FF FF FF FF FF FF 01");

  NetworkProfileRefCnt empty;
  VirtualServiceRefCnt refs;
  *refs.mutable_fe_np_refcnt() = empty;
  EXPECT_EQ(Wire(refs), "32 00");

  CltrackInternalEntry entry;
  entry.mutable_current();
  EXPECT_EQ(Wire(entry), "5A 00");

  SSLKeyAndCertificateCliRequest cli;
  EXPECT_EQ(Wire(cli), "");
  cli.set_generate(false);
  cli.set_importcertificate(false);
  cli.set_importkeyandcertificate(false);
  EXPECT_EQ(Wire(cli), "08 00 10 00 18 00");
  EXPECT_TRUE(
      static_cast<const SSLKeyAndCertificateCliRequest&>(*Parse("SSLKeyAndCertificateCliRequest", "08 05")).generate());
}

TEST(InternalFormsWire, PlacementCoreIsWrittenUnpacked) {
  auto m = Parse("VirtualServiceInternal", "C2 04 03 01 02 03");
  const auto& vs = static_cast<const VirtualServiceInternal&>(*m);
  EXPECT_THAT(vs.placement_core(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(Wire(vs), "C0 04 01 C0 04 02 C0 04 03");
}

TEST(InternalFormsWire, UndeclaredNumbersStayUnknownAndComeBackLast) {
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SestatusInternal", "40 05 D0 02 01", "D0 02 01 40 05"},              // 8 in the gap, after 42
      {"VirtualServiceInternal", "38 01 58 02", "58 02 38 01"},              // 7
      {"VirtualServiceInternal", "C8 02 01", "C8 02 01"},                    // 41
      {"VirtualServiceInternal", "C8 04 01 C0 04 05", "C0 04 05 C8 04 01"},  // 73 after 72
      {"SSLStatsInternal", "50 01", "50 01"},                                // 10
      {"VirtualServiceRefCnt", "68 01", "68 01"},                            // 13
      {"ClientSummaryInternal", "20 01 18 02", "18 02 20 01"},               // 4
      {"DnsResponseEntry", "38 01 60 01", "60 01 38 01"},                    // 7 in the gap 5 to 9
      {"HealthMonitorInternal", "10 01 18 02", "10 01 18 02"},               // 2 and 3
  };
  for (const Case& c : cases) {
    auto m = Parse(c.type, c.in);
    EXPECT_EQ(Wire(*m), c.out) << c.type << ": " << c.in;
  }

  // A length-delimited field 4 is no policy_refcnt.
  auto refs = Parse("HTTPPolicySetRefCnt", "22 00");
  EXPECT_FALSE(refs->IsInitialized());
  EXPECT_EQ(Wire(*refs), "22 00");
}

TEST(InternalFormsWire, EnumFieldsWithoutZero) {
  DnsTableEntry entry;
  EXPECT_EQ(entry.algorithm(), DNS_RECORD_RESPONSE_ROUND_ROBIN);
  EXPECT_EQ(static_cast<int>(entry.algorithm()), 1);
  EXPECT_EQ(entry.entry_type(), DNS_ENTRY_PASS_THROUGH);
  EXPECT_EQ(entry.record_type(), DNS_RECORD_OTHER);
  EXPECT_FALSE(entry.has_algorithm());
  entry.set_algorithm(DNS_RECORD_RESPONSE_CONSISTENT_HASH);
  entry.Clear();
  EXPECT_EQ(static_cast<int>(entry.algorithm()), 1);

  auto parsed = Parse("DnsTableEntry", "0A 01 61 58 00");
  const auto& e = static_cast<const DnsTableEntry&>(*parsed);
  EXPECT_FALSE(e.has_algorithm());
  EXPECT_EQ(static_cast<int>(e.algorithm()), 1);
  EXPECT_THAT(UnknownVarints(e, 11), ElementsAre(0u));
  EXPECT_EQ(Wire(e), "0A 01 61 58 00");

  ApplicationProfileInternalRtmL4 rtm;
  EXPECT_EQ(rtm.app_rtm_type_l4(), APPLICATION_PROFILE_TYPE_L4);
  EXPECT_EQ(static_cast<int>(rtm.app_rtm_type_l4()), 1);
  auto bad = Parse("ApplicationProfileInternalRtmL4", "18 07");
  EXPECT_FALSE(static_cast<const ApplicationProfileInternalRtmL4&>(*bad).has_app_rtm_type_l4());
  EXPECT_THAT(UnknownVarints(*bad, 3), ElementsAre(7u));
  EXPECT_EQ(Wire(*bad), "18 07");
}

TEST(InternalFormsWire, RoListsStayIndependentThroughMerge) {
  VirtualServiceInternal a;
  a.add_selbentry_ro()->set_se_tokens(1);
  a.add_corelbentry()->set_core(2);
  VirtualServiceInternal b;
  b.add_selbentry()->set_se_tokens(3);
  b.add_selbentry_ro()->set_se_tokens(4);
  b.add_corelbentry_ro()->set_core(5);
  a.MergeFrom(b);
  ASSERT_EQ(a.selbentry_ro_size(), 2);
  EXPECT_EQ(a.selbentry_ro(0).se_tokens(), 1u);
  EXPECT_EQ(a.selbentry_ro(1).se_tokens(), 4u);
  ASSERT_EQ(a.selbentry_size(), 1);
  EXPECT_EQ(a.selbentry(0).se_tokens(), 3u);
  EXPECT_EQ(a.corelbentry_size(), 1);
  EXPECT_EQ(a.corelbentry_ro_size(), 1);
}

}  // namespace
