// The virtual service schema (vs.proto): the object with its services, pool
// selectors and VIPs, the shared VIP object, placement records, the update
// record for service engines, the database extension and the operation
// parameters.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "vs.pb.h"

namespace {

using namespace kuv::testing::schema;

// Protobuf writes a negative int32 or int64 as a 64-bit two's complement varint. Nine 0xFF bytes
// carry seven set bits apiece, 63 in all, and the closing 0x01 carries bit 63, so -1 takes ten
// bytes.
std::string TenBytesMinusOne() { return Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}); }

// Sets the three required top-level fields and nothing else, so the result counts as initialized.
// The table tests start from it so that a change in IsInitialized() comes from the one field a
// case touches.
VirtualService MinimalVs() {
  VirtualService vs;
  vs.set_uuid("u");
  vs.set_name("n");
  vs.set_tenant_uuid("t");
  return vs;
}

// The bytes MinimalVs() serializes to, in field number order. 0x0A is field 1 and 0x12 field 2,
// both length-delimited. 0xA2 0x06 decodes to 0x22 + 6 * 128 = 802, which is field 100 with wire
// type 2, the tenant.
const std::string kMinimalVsWire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't'});

// ---- file header ----------------------------------------------------------------------

TEST(VsSchema, FileHeaderAndDeclarationOrder) {
  // The generated pool holds the files linked into this binary. A lookup under a name that is not
  // registered gives null, so the assertion has to stop the test before the pointer is used.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("vs.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  // An empty serialization of the options proves that no file option is set at all, without naming
  // them one by one.
  EXPECT_EQ(file->options().SerializeAsString(), "");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  // traffic_clone_profile and error_page are imported though no field uses them.
  const std::vector<std::string> imports = {
      "common.proto",         "options.proto",          "pool.proto",
      "debug_se.proto",       "analytics_policy.proto", "vs_ravizevizo.proto",
      "application_policy.proto", "auth.proto",         "rate.proto",
      "gslb.proto",           "dns.proto",              "dns_policy.proto",
      "content_rewrite_profile.proto", "traffic_clone_profile.proto", "error_page.proto",
      "l4_policy.proto"};
  // The count is asserted first because dependency(i) must not be called beyond the last import.
  // The loop then compares position by position, so a reordered import fails as well as a missing
  // one.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (size_t i = 0; i < imports.size(); ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]) << i;

  const std::vector<std::string> messages = {
      "VsSeVnic",          "SeVipInterfaceList", "SeList",           "VirtualServiceResource",
      "VsResProfile",      "PerformanceLimits",  "Service",          "ServicePoolSelector",
      "Vip",               "SidebandProfile",    "VsVip",            "VirtualService",
      "TLSTicket",         "VirtualServiceSe",   "VsApicExtension",  "CurSeInfo",
      "VsScaleoutParams",  "VsScaleinParams",    "VsMigrateParams",  "VsSwitchoverParams",
      "VsResyncParams",    "VirtualServiceLogmgrMap", "VipDbExtension", "VirtualServiceDbExtension",
      "IPNetworkSubnet"};
  // The literal 25 has to agree with the length of the list above, because the loop uses it to
  // index both the descriptor and the vector. A new message needs a name in the list and a higher
  // number here and in the loop.
  ASSERT_EQ(file->message_type_count(), 25);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << i;
    // No message of this schema contains a nested message type or a oneof. Fields that look like
    // alternatives can therefore be set together.
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }
  const std::vector<std::string> enums = {"VnicType", "VirtualServiceType", "RqRlDrop", "SeFlowDist",
                                          "FlowLabelType"};
  ASSERT_EQ(file->enum_type_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
}

// Checks the generated IsValid functions against a hand-written set per enum. These functions
// decide what the parser does with an enum number: in proto2 a number that is not declared does
// not reach the field.
TEST(VsSchema, EnumValidityFollowsTheDeclaredNumbers) {
  struct Case {
    const char* name;
    // Holds the generated free function, so one loop can serve enums of different C++ types
    // through a plain int.
    std::function<bool(int)> is_valid;
    std::set<int> valid;
  };
  const Case cases[] = {
      {"VnicType", VnicType_IsValid, {1, 2}},
      {"VirtualServiceType", VirtualServiceType_IsValid, {1, 2, 3}},
      {"RqRlDrop", RqRlDrop_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"SeFlowDist", SeFlowDist_IsValid, {1, 2, 3}},
      {"FlowLabelType", FlowLabelType_IsValid, {1, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe runs from below the lowest declared number to above the highest, so gaps and both
    // edges are covered. For FlowLabelType the numbers 2 and 3 must be refused although 1 and 4
    // are valid.
    for (int n = -1; n <= 25; ++n) EXPECT_EQ(c.is_valid(n), c.valid.count(n) == 1) << n;
  }

  // The scan drops of a rate limit repeat the descriptions of values 4 to 7.
  const EnumDescriptor* drop = RqRlDrop_descriptor();
  for (int n = 11; n <= 14; ++n) {
    // The offset of 7 pairs 11 with 4, 12 with 5, 13 with 6 and 14 with 7. Changing the text of
    // one value of a pair without the other breaks this.
    EXPECT_EQ(drop->FindValueByNumber(n)->options().GetExtension(e_description),
              drop->FindValueByNumber(n - 7)->options().GetExtension(e_description))
        << n;
  }
  EXPECT_EQ(drop->FindValueByNumber(HEADER)->options().GetExtension(e_description),
            "Too many requests containing a header value");
  EXPECT_EQ(SeFlowDist_descriptor()
                ->FindValueByNumber(CONSISTENT_HASH_SOURCE_IP_ADDRESS_AND_PORT)
                ->options()
                .GetExtension(e_description),
            "Distribute flows based on consistent hash of client IP and Port.");
  EXPECT_EQ(FlowLabelType_descriptor()->FindValueByNumber(SERVICE_LABEL)->options().GetExtension(e_description),
            "Use Service label.");
  for (const EnumDescriptor* e : {VnicType_descriptor(), VirtualServiceType_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      // The values of these two enums carry no option, so they have no description either. The
      // value name is streamed to tell which one gained an option.
      EXPECT_EQ(e->value(i)->options().SerializeAsString(), "") << e->value(i)->name();
    }
  }
}

// ---- VirtualService -------------------------------------------------------------------

TEST(VirtualServiceObject, NewObjectReadsTheSchemaDefaultsAndWritesNothing) {
  // The object is const, so the reads below go through the const accessors and cannot create a
  // submessage or mark a field as present.
  const VirtualService vs;
  // The partial form is needed because the required fields are unset, and the plain serializer
  // expects an initialized message. The empty result shows that defaults live in the schema and
  // are not written.
  EXPECT_EQ(vs.SerializePartialAsString(), "");
  EXPECT_FALSE(vs.IsInitialized());
  EXPECT_TRUE(vs.enabled());
  EXPECT_TRUE(vs.enable_autogw());
  EXPECT_TRUE(vs.traffic_enabled());
  EXPECT_EQ(vs.weight(), 1u);
  EXPECT_EQ(vs.ssl_sess_cache_avg_size(), 1024u);
  EXPECT_EQ(vs.type(), VS_TYPE_NORMAL);
  EXPECT_EQ(vs.flow_dist(), LOAD_AWARE);
  EXPECT_EQ(vs.flow_label_type(), NO_LABEL);
  EXPECT_EQ(vs.active_standby_se_tag(), ACTIVE_STANDBY_SE_1);
  EXPECT_EQ(vs.cloud_type(), CLOUD_NONE);
  EXPECT_EQ(vs.application_profile_uuid(), "System-HTTP");
  EXPECT_EQ(vs.network_profile_uuid(), "System-TCP-Proxy");
  EXPECT_EQ(vs.analytics_profile_uuid(), "System-Analytics-Profile");
  EXPECT_EQ(vs.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(vs.max_cps_per_client(), 0u);
  // Reading an unset submessage returns its default instance, so the nested default text is
  // visible on the next line while the field stays absent.
  EXPECT_FALSE(vs.has_content_rewrite());
  EXPECT_EQ(vs.content_rewrite().rewritable_content_uuid(), "System-Rewritable-Content-Types");

  // Declared defaults, an explicit false or 0 included; none where the table has none.
  struct Case {
    const char* field;
    // True if the schema spells out a default. The getters cannot show this, since an undeclared
    // bool also reads false and an undeclared number reads 0; has_default_value() on the
    // descriptor tells the two apart.
    bool declared;
  };
  const Case cases[] = {{"enabled", true},          {"delay_fairness", true},      {"max_cps_per_client", true},
                        {"cloud_type", true},       {"use_vip_as_snat", true},     {"bulk_sync_kvcache", true},
                        {"enable_rhi", false},      {"enable_rhi_snat", false},    {"auto_allocate_ip", false},
                        {"kuv_allocated_vip", false}, {"server_network_profile_uuid", false},
                        {"description", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Field(VirtualService::descriptor(), c.field)->has_default_value(), c.declared) << c.field;
  }
}

TEST(VirtualServiceObject, WireFormOfTheRequiredFieldsAndOfSetDefaults) {
  // The setters run in the reverse of the field order on purpose. The bytes still come out by
  // field number, so the order of the calls has no effect on the wire form.
  VirtualService vs;
  vs.set_tenant_uuid("t");
  vs.set_name("n");
  vs.set_uuid("u");
  ASSERT_TRUE(vs.IsInitialized());
  EXPECT_EQ(vs.SerializeAsString(), kMinimalVsWire);

  // Setting a field to its default makes it present, and present fields are written. The output
  // gains field 5 (0x28) and field 35, whose key 0x98 0x02 is 24 + 2 * 128 = 280, or 35 * 8, and
  // both hold 1.
  vs.set_weight(1);
  vs.set_enabled(true);
  EXPECT_EQ(vs.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x01, 0x98, 0x02, 0x01, 0xA2,
                                           0x06, 0x01, 't'}));

  vs.set_application_profile_uuid("applicationprofile-1");
  // Clear() must bring a string back to its declared default and not to an empty string, and must
  // drop the presence bits along with it.
  vs.Clear();
  EXPECT_EQ(vs.application_profile_uuid(), "System-HTTP");
  EXPECT_FALSE(vs.has_application_profile_uuid());
  EXPECT_FALSE(vs.has_enabled());
}

// Proto2 enums are closed: a number outside the declared set parses without error, but goes to the
// unknown fields and leaves the real field unset. Code reading such a message sees the default,
// and the sender's number survives a rewrite.
TEST(VirtualServiceObject, InvalidEnumNumbersStayUnknownUnderTheirFieldNumber) {
  struct Case {
    const char* field;
    // The low seven bits of the first byte plus the second byte times 128 give the key. For
    // flow_label_type that is 0x78 + 6 * 128 = 888, and 888 / 8 = 111 with wire type 0.
    int tag0, tag1;  // two-byte key
    std::vector<int> rejected, accepted;
  };
  const Case cases[] = {
      {"flow_label_type", 0xF8, 0x06, {0, 2, 3, 6}, {1, 4, 5}},
      {"type", 0xB8, 0x02, {0, 4}, {1, 3}},
      {"flow_dist", 0xA8, 0x03, {0, 4}, {1, 3}},
      {"cloud_type", 0xF8, 0x02, {4, 13}, {0, 12}},
      {"active_standby_se_tag", 0xF0, 0x06, {0, 3}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f = Field(VirtualService::descriptor(), c.field);
    for (int n : c.rejected) {
      VirtualService vs;
      // The enum goes in front of the required fields, so its place in the output below differs
      // from its place in the input. Every number used is below 128 and so fits in one varint
      // byte.
      ASSERT_TRUE(vs.ParseFromString(Bytes({c.tag0, c.tag1, n}) + kMinimalVsWire)) << n;
      EXPECT_FALSE(vs.GetReflection()->HasField(vs, f)) << n;
      const UnknownFieldSet& unknown = vs.GetReflection()->GetUnknownFields(vs);
      // Asserted rather than expected, because field(0) on the next line must not be read from an
      // empty set.
      ASSERT_EQ(unknown.field_count(), 1);
      EXPECT_EQ(unknown.field(0).number(), f->number());
      // Unknown fields follow the known ones when written, so the enum bytes move from the front
      // to the end with key and value unchanged.
      EXPECT_EQ(vs.SerializeAsString(), kMinimalVsWire + Bytes({c.tag0, c.tag1, n}));
    }
    for (int n : c.accepted) {
      VirtualService vs;
      ASSERT_TRUE(vs.ParseFromString(Bytes({c.tag0, c.tag1, n}) + kMinimalVsWire)) << n;
      // Reflection returns the raw number, which lets the same line serve five fields with
      // different enum types.
      EXPECT_EQ(vs.GetReflection()->GetEnumValue(vs, f), n);
    }
  }
  EXPECT_EQ(VirtualService().flow_label_type(), NO_LABEL);
}

// Field numbers without a declaration are neither an error nor lost. An object written with more
// fields can pass through this schema and keep its data.
TEST(VirtualServiceObject, UnusedNumbersAreKeptAndWrittenAfterTheListedFields) {
  EXPECT_EQ(VirtualService::descriptor()->field_count(), 89);
  // A sample of the gaps in the numbering, including 11 and 150, which the wire test below relies
  // on being free. Giving one of them to a new field means picking another number there.
  for (int n : {11, 12, 17, 60, 98, 130, 150, 201}) {
    EXPECT_EQ(VirtualService::descriptor()->FindFieldByNumber(n), nullptr) << n;
  }
  // The gaps are not declared as reserved, so the protobuf compiler would not object to their
  // reuse. Stored data under such a number would then be read as the new field.
  EXPECT_EQ(VirtualService::descriptor()->reserved_range_count(), 0);
  const std::string extra = Bytes({0x58, 0x07, 0xB0, 0x09, 0x01});  // field 11 = 7, field 150 = 1
  VirtualService vs;
  ASSERT_TRUE(vs.ParseFromString(extra + kMinimalVsWire));
  // The two extra fields came first in the input and are written last, after field 100, although
  // their own numbers are 11 and 150. Unknown data is appended and not sorted in among the known
  // fields.
  EXPECT_EQ(vs.SerializeAsString(), kMinimalVsWire + extra);
  // Clearing drops the unknown fields too. Without that, an object reused for another parse would
  // carry leftovers of the previous one.
  vs.Clear();
  EXPECT_TRUE(vs.unknown_fields().empty());
}

// A message is initialized if its own required fields are set and every submessage present in it
// is initialized as well. One incomplete nested entry is therefore enough to make the whole object
// fail a strict parse.
TEST(VirtualServiceObject, InitializationFollowsTheNestedRequiredFields) {
  struct Case {
    const char* what;
    // Applied to a fresh MinimalVs(), so the change is the sole source of a missing required
    // field.
    std::function<void(VirtualService*)> change;
    bool initialized;
  };
  const Case cases[] = {
      {"service without port", [](VirtualService* v) { v->add_services()->set_enable_ssl(true); }, false},
      {"ip_address without addr", [](VirtualService* v) { v->mutable_ip_address()->set_type(V4); }, false},
      {"http policy without its set",
       [](VirtualService* v) { v->add_http_policies()->set_index(1); }, false},
      {"discovered subnet without mask",
       [](VirtualService* v) {
         // The address is filled in completely so that the missing mask alone makes the subnet
         // incomplete.
         auto* p = v->add_discovered_subnet()->mutable_ip_addr();
         p->set_addr("10.0.0.0");
         p->set_type(V4);
       },
       false},
      {"discovered network without network",
       [](VirtualService* v) { v->add_discovered_networks(); }, false},
      {"data-script entry without set",
       [](VirtualService* v) { v->add_vs_datascripts()->set_index(1); }, false},
      {"client auth path without criterion",
       [](VirtualService* v) { v->mutable_client_auth()->mutable_request_uri_path()->add_match_str("/"); }, false},
      {"rate limit with incomplete local file",
       [](VirtualService* v) { v->mutable_requests_rate_limit()->mutable_action()->mutable_file(); }, false},
      {"pool selector without port",
       [](VirtualService* v) { v->add_service_pool_select()->set_service_pool_uuid("pool-1"); }, false},
      {"snat address without type", [](VirtualService* v) { v->add_snat_ip()->set_addr("1.1.1.1"); }, false},
      {"static DNS record without type", [](VirtualService* v) { v->add_static_dns_records()->add_fqdn("a"); },
       false},
      {"dns info with empty cname", [](VirtualService* v) { v->add_dns_info()->mutable_cname(); }, false},
      {"vip whose address lacks its type",
       [](VirtualService* v) { v->add_vip()->mutable_ip_address()->set_addr("10.1.1.1"); }, false},
      {"IPAM subnet without mask",
       [](VirtualService* v) { v->mutable_ipam_network_subnet()->mutable_subnet()->mutable_ip_addr(); }, false},
      {"sideband address without type",
       [](VirtualService* v) { v->mutable_sideband_profile()->add_ip()->set_addr("2.2.2.2"); }, false},
      {"analytics filter incomplete",
       [](VirtualService* v) { v->mutable_analytics_policy()->add_client_log_filters(); }, false},
      {"empty performance limits", [](VirtualService* v) { v->mutable_performance_limits(); }, true},
      {"empty content rewrite pair",
       [](VirtualService* v) { v->mutable_content_rewrite()->add_req_match_replace_pair(); }, true},
      {"empty DNS policy entry", [](VirtualService* v) { v->add_dns_policies(); }, true},
      {"empty L4 policy entry", [](VirtualService* v) { v->add_l4_policies(); }, true},
      {"vip without id", [](VirtualService* v) { v->add_vip()->set_enabled(false); }, true},
      {"service with port 0 and one beyond 65535",
       [](VirtualService* v) {
         // Port 0 counts as set, because required means present and not nonzero. 70000 passes as
         // well: ranges are options on the field, and the generated setters and parser do not
         // enforce them.
         v->add_services()->set_port(0);
         v->add_services()->set_port(70000);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that changes do not pile up and an incomplete entry cannot
    // spill over into the next case.
    VirtualService vs = MinimalVs();
    c.change(&vs);
    EXPECT_EQ(vs.IsInitialized(), c.initialized);
    VirtualService parsed;
    // The strict parse reports the missing field by returning false, so it must agree with
    // IsInitialized(). The bytes have to come from the partial serializer, as half of the table is
    // incomplete by design.
    EXPECT_EQ(parsed.ParseFromString(vs.SerializePartialAsString()), c.initialized);
    // The partial parse skips the required-field check and accepts the same bytes. It also clears
    // the target first, so reusing the object after a failed parse does no harm.
    EXPECT_TRUE(parsed.ParsePartialFromString(vs.SerializePartialAsString()));
  }
  VirtualService vs = MinimalVs();
  // The table covers nested fields; this covers the object's own. Clearing one of the three
  // required fields is enough to lose the initialized state.
  vs.clear_name();
  EXPECT_FALSE(vs.IsInitialized());
}

// The values are names kept as plain strings in the schema's custom options. Nothing here resolves
// them to functions, so renaming a hook calls for a change in both places.
TEST(VirtualServiceObject, MessageOptions) {
  const auto& o = VirtualService::descriptor()->options();
  EXPECT_TRUE(o.GetExtension(message_root));
  EXPECT_TRUE(o.GetExtension(db_notification));
  EXPECT_EQ(o.GetExtension(m_pre), "VirtualServiceCheck");
  EXPECT_EQ(o.GetExtension(m_must), "VirtualServiceCheck");
  EXPECT_EQ(o.GetExtension(m_transform), "VirtualServiceTransform");
  EXPECT_EQ(o.GetExtension(m_default), "VirtualServiceDefault");
  EXPECT_EQ(o.GetExtension(m_resolve), "VirtualServiceResolve");
  EXPECT_EQ(o.GetExtension(m_aci_schema_tag), ACI_MFUNC_VSERVER);
  // Absence has to be tested with HasExtension(), since GetExtension() on an unset option returns
  // a default value and would not show the difference.
  EXPECT_FALSE(o.HasExtension(key));
  EXPECT_FALSE(o.HasExtension(base_obj_db_notification));
}

// Compares the options that describe relations between objects, list limits and release notes.
// They are metadata on the descriptors: a wrong value here would not show up in any serialization
// test.
TEST(VirtualServiceObject, ReferenceAndListOptions) {
  const Descriptor* d = VirtualService::descriptor();
  struct Ref {
    const char* field;
    // Points at the generated extension identifier, so that a table row can choose the kind of
    // relation. This works because the four identifiers used share one C++ type; an option of
    // another type would not compile here.
    const decltype(refers_to)* option;
    const char* target;
  };
  const Ref refs[] = {
      {"application_profile_uuid", &refers_to, "ApplicationProfile"},
      {"network_profile_uuid", &refers_to, "NetworkProfile"},
      {"server_network_profile_uuid", &refers_to, "NetworkProfile"},
      {"pool_uuid", &refers_to, "Pool"},
      {"pool_group_uuid", &refers_to, "PoolGroup"},
      {"se_group_uuid", &weak_refers_to, "ServiceEngineGroup"},
      {"vrf_context_uuid", &weak_refers_to, "VrfContext"},
      {"network_uuid", &hyperlink_to, "Network"},
      {"discovered_network_uuid", &hyperlink_to, "Network"},
      {"vh_parent_vs_uuid", &hyperlink_to, "VirtualService"},
      {"vsvip_uuid", &hyperlink_to, "VsVip"},
      {"tenant_uuid", &belongs_to, "Tenant"},
      {"cloud_uuid", &belongs_to, "Cloud"},
      {"sp_pool_uuids", &refers_to, "Pool"},
      {"traffic_clone_profile_uuid", &refers_to, "TrafficCloneProfile"},
      {"error_page_profile_uuid", &refers_to, "ErrorPageProfile"},
      {"waf_policy_uuid", &refers_to, "WafPolicy"},
      {"microservice_uuid", &refers_to, "MicroService"},
      {"ssl_key_and_certificate_uuids", &refers_to, "SSLKeyAndCertificate"},
  };
  // Dereferencing the pointer yields the identifier to look up. For se_group_uuid that is
  // weak_refers_to, and the expected target is ServiceEngineGroup.
  for (const Ref& r : refs) EXPECT_EQ(Opts(d, r.field).GetExtension(*r.option), r.target) << r.field;
  // The kinds of relation are separate options. A weak reference or a hyperlink must not carry the
  // strong refers_to as well, which the table alone would not notice.
  EXPECT_FALSE(Opts(d, "se_group_uuid").HasExtension(refers_to));
  EXPECT_FALSE(Opts(d, "vsvip_uuid").HasExtension(refers_to));

  struct List {
    const char* field;
    // Null means that the option must be absent, which is a different thing from an empty string.
    const char* ordered;
    int min, max;  // -1: not set
  };
  const List lists[] = {
      {"services", "port", 0, 2048},         {"snat_ip", "addr", 0, 32},
      {"http_policies", "index", -1, -1},    {"dns_policies", "index", -1, -1},
      {"vs_datascripts", "index", -1, -1},   {"l4_policies", "index", -1, -1},
      {"static_dns_records", nullptr, -1, 1000}, {"dns_info", nullptr, -1, 1000},
  };
  for (const List& l : lists) {
    SCOPED_TRACE(l.field);
    const FieldOptions& o = Opts(d, l.field);
    EXPECT_EQ(o.HasExtension(ordered_by), l.ordered != nullptr);
    // The guard keeps the null pointer of the unordered lists out of the string comparison.
    if (l.ordered != nullptr) EXPECT_EQ(o.GetExtension(ordered_by), l.ordered);
    // A limit of 0 counts as set. For services the option must exist and hold 0, while for
    // http_policies, marked -1, it must not exist at all.
    EXPECT_EQ(o.HasExtension(min_elements), l.min >= 0);
    if (l.min >= 0) EXPECT_EQ(o.GetExtension(min_elements), l.min);
    EXPECT_EQ(o.HasExtension(max_elements), l.max >= 0);
    if (l.max >= 0) EXPECT_EQ(o.GetExtension(max_elements), l.max);
  }

  EXPECT_TRUE(Opts(d, "type").GetExtension(f_immutable));
  EXPECT_TRUE(Opts(d, "cloud_uuid").GetExtension(f_immutable));
  EXPECT_TRUE(Opts(d, "sp_pool_uuids").GetExtension(f_readonly));
  EXPECT_TRUE(Opts(d, "azure_availability_set").GetExtension(f_readonly));
  EXPECT_TRUE(Opts(d, "vsvip_cloud_config_cksum").GetExtension(f_internal));
  // The special value lies outside the range given on the next line: 0 stands for unlimited, while
  // ordinary values run from 10 to 1000. Both are text, so a reader of the options has to parse
  // them.
  EXPECT_EQ(Opts(d, "max_cps_per_client").GetExtension(special_values), "{ 0: 'unlimited' }");
  // The leading :: restricts the lookup to the global namespace, where the option lives because
  // its schema has no package.
  EXPECT_EQ(Opts(d, "max_cps_per_client").GetExtension(::range), "10-1000");
  // The default of 1024 that a new object reads is the lower end of this range.
  EXPECT_EQ(Opts(d, "ssl_sess_cache_avg_size").GetExtension(::range), "1024-16383");
  EXPECT_EQ(Opts(d, "bulk_sync_kvcache").GetExtension(introduced_in), "17.2.7, 18.1.1");
  EXPECT_EQ(Opts(d, "use_vip_as_snat").GetExtension(introduced_in), "17.1.9,17.2.3");

  // Releases that moved into Vip: deprecated since 17.1.1.
  for (const char* f : {"ip_address", "network_uuid", "port_uuid", "subnet_uuid", "discovered_network_uuid",
                        "discovered_subnet", "subnet", "discovered_networks", "availability_zone", "auto_allocate_ip",
                        "floating_ip", "auto_allocate_floating_ip", "floating_subnet_uuid", "kuv_allocated_vip",
                        "kuv_allocated_fip", "ipam_network_subnet"}) {
    EXPECT_EQ(Opts(d, f).GetExtension(deprecated_in), "17.1.1") << f;
    // Most names are the same on both sides. Two differ: discovered_network_uuid and
    // discovered_subnet both map to discovered_networks in Vip. The comparison goes through
    // std::string because comparing two char pointers would compare addresses.
    EXPECT_EQ(Opts(Vip::descriptor(), f == std::string("discovered_network_uuid") ||
                                              f == std::string("discovered_subnet")
                                          ? "discovered_networks"
                                          : f)
                  .GetExtension(introduced_in),
              "17.1.1")
        << f;
  }
  int deprecated = 0;
  // HasExtension() yields a bool, which adds 0 or 1. The total equals the length of the list
  // above, so a seventeenth deprecated field fails here even if nobody adds its name to the list.
  for (int i = 0; i < d->field_count(); ++i) deprecated += d->field(i)->options().HasExtension(deprecated_in);
  EXPECT_EQ(deprecated, 16);
}

// The descriptions are compared to the last blank, including double blanks inside a sentence and
// blanks at the end. An editor that trims or joins whitespace in the schema would break these
// texts.
TEST(VirtualServiceObject, HelpTextsKeepTheirBlanks) {
  const Descriptor* d = VirtualService::descriptor();
  EXPECT_EQ(Opts(d, "server_network_profile_uuid").GetExtension(f_description),
            "Determines the network settings profile for the server side of TCP proxied connections.  Leave blank "
            "to use the same settings as the client to VS side of the connection.");
  EXPECT_EQ(Opts(d, "apic_contract_graph").GetExtension(f_description),
            "The name of the Contract/Graph associated with the Virtual Service. Should be in the <Contract "
            "name>:<Graph name> format. This is applicable only for Service Integration mode with Cisco APIC "
            "Controller ");
  const std::string bulk = Opts(d, "bulk_sync_kvcache").GetExtension(f_description);
  // Just the first 28 characters and the last one are checked, which is enough to catch a changed
  // prefix or a trimmed trailing blank.
  EXPECT_EQ(bulk.substr(0, 28), "(This is a beta feature). Sy");
  EXPECT_EQ(bulk.back(), ' ');
  for (const char* f : {"cloud_type", "description", "tenant_uuid", "cloud_uuid"}) {
    // These fields have no description option at all, as opposed to one holding an empty text.
    EXPECT_FALSE(Opts(d, f).HasExtension(f_description)) << f;
  }
  EXPECT_EQ(Opts(d, "vip").GetExtension(f_description),
            "List of Virtual Service IPs. While creating a 'Shared VS',please use vsvip_ref to point to the shared "
            "entities.");
}

// ---- services, pool selectors and limits ----------------------------------------------------

TEST(VsServicePorts, EncodingsAndUnknownProtocol) {
  Service s;
  s.set_port(443);
  // 443 is 3 * 128 + 59. The low seven bits go first with the continuation bit set, 59 + 128 =
  // 0xBB, followed by 0x03.
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x08, 0xBB, 0x03}));
  s.set_enable_ssl(false);
  // An explicit false is written as 0x10 0x00 and still reads as present after the round trip. A
  // receiver can thus tell a disabled setting from one that was left out.
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x08, 0xBB, 0x03, 0x10, 0x00}));
  Service back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  EXPECT_TRUE(back.has_enable_ssl());
  EXPECT_FALSE(Service().IsInitialized());
  EXPECT_EQ(Service().port_range_end(), 0u);

  ServicePoolSelector sel;
  // Port 80 in field 1, the undeclared number 9 in the protocol field 3, and 81 in field 5. The
  // protocol stands in the middle here and moves to the end when written, because it has become an
  // unknown field.
  ASSERT_TRUE(sel.ParseFromString(Bytes({0x08, 0x50, 0x18, 0x09, 0x28, 0x51})));
  EXPECT_FALSE(sel.has_service_protocol());  // matches any protocol
  // The getter returns a valid protocol even though none is set. Code that selects a pool has to
  // ask has_service_protocol() first, or a selector for any protocol looks like one for this
  // protocol.
  EXPECT_EQ(sel.service_protocol(), PROTOCOL_TYPE_TCP_PROXY);
  EXPECT_EQ(sel.SerializeAsString(), Bytes({0x08, 0x50, 0x28, 0x51, 0x18, 0x09}));

  SidebandProfile side;
  EXPECT_EQ(side.sideband_max_request_body_size(), 1024);
  EXPECT_EQ(side.SerializeAsString(), "");
  // 20000 exceeds the documented range of 0-16384 and is accepted all the same. It serves here as
  // a value that Clear() must replace with 1024, not with 0.
  side.set_sideband_max_request_body_size(20000);
  side.Clear();
  EXPECT_EQ(side.sideband_max_request_body_size(), 1024);
  // The list entry has an address but no type, so the incomplete entry makes the whole profile
  // incomplete.
  side.add_ip()->set_addr("3.3.3.3");
  EXPECT_FALSE(side.IsInitialized());

  PerformanceLimits limits;
  EXPECT_TRUE(limits.IsInitialized());
  limits.set_max_throughput(-1);
  // Field 2 as a varint, key 0x10. A negative limit is accepted and costs eleven bytes, one for
  // the key and ten for the value.
  EXPECT_EQ(limits.SerializeAsString(), Bytes({0x10}) + TenBytesMinusOne());
}

// The port rules checked here exist as option text. The encoding tests show that the message
// classes themselves take values outside them.
TEST(VsServicePorts, Options) {
  EXPECT_EQ(Service::descriptor()->options().GetExtension(m_default), "ServiceDefault");
  const auto& sel = ServicePoolSelector::descriptor()->options();
  // The key is a comma-separated list of field names, so it names three fields that together
  // identify a selector. Renaming one of those fields means changing this text too.
  EXPECT_EQ(sel.GetExtension(key), "service_port,service_protocol,service_port_range_end");
  EXPECT_EQ(sel.GetExtension(m_default), "ServicePoolSelectorDefault");
  EXPECT_EQ(PerformanceLimits::descriptor()->options().SerializeAsString(), "");
  EXPECT_EQ(SidebandProfile::descriptor()->options().SerializeAsString(), "");

  const FieldOptions& end = Opts(Service::descriptor(), "port_range_end");
  EXPECT_EQ(end.GetExtension(::range), "1-65535");
  // 0 is outside the range 1-65535 and needs this entry to be allowed. It is also what an unset
  // port_range_end reads, so leaving the field out means a single port.
  EXPECT_EQ(end.GetExtension(special_values), "{ 0: 'single port' }");
  EXPECT_EQ(Opts(Service::descriptor(), "override_application_profile_uuid").GetExtension(refers_to),
            "ApplicationProfile");
  EXPECT_EQ(Opts(Service::descriptor(), "override_application_profile_uuid").GetExtension(introduced_in), "17.2.4");
  // The description is absent here, so code that shows help texts must cope with a field that has
  // none.
  EXPECT_FALSE(Opts(ServicePoolSelector::descriptor(), "service_pool_uuid").HasExtension(f_description));
  EXPECT_EQ(Opts(ServicePoolSelector::descriptor(), "service_pool_group_uuid").GetExtension(refers_to), "PoolGroup");
  const FieldOptions& body = Opts(SidebandProfile::descriptor(), "sideband_max_request_body_size");
  EXPECT_EQ(body.GetExtension(units), BYTES);
  EXPECT_EQ(body.GetExtension(::range), "0-16384");
}

// ---- VIPs ---------------------------------------------------------------------------------

TEST(VsVips, DefaultsUnknownAddressVersionAndKeys) {
  Vip vip;
  EXPECT_TRUE(vip.enabled());
  EXPECT_EQ(vip.auto_allocate_ip_type(), V4_ONLY);
  EXPECT_TRUE(vip.IsInitialized());  // vip_id is mandatory only for the configuration layer
  EXPECT_EQ(vip.SerializeAsString(), "");
  // The default of this bool is true, so Clear() has to restore true. Resetting the memory to zero
  // would silently turn every reused VIP off.
  vip.set_enabled(false);
  vip.Clear();
  EXPECT_TRUE(vip.enabled());

  // 0xB0 0x01 is 48 + 128 = 176, or field 22 as a varint, with the undeclared number 7. The
  // identifier in field 1 follows, so the unknown field moves behind it on output.
  ASSERT_TRUE(vip.ParseFromString(Bytes({0xB0, 0x01, 0x07, 0x0A, 0x01, 'v'})));
  EXPECT_FALSE(vip.has_auto_allocate_ip_type());
  EXPECT_EQ(vip.auto_allocate_ip_type(), V4_ONLY);
  EXPECT_EQ(vip.SerializeAsString(), Bytes({0x0A, 0x01, 'v', 0xB0, 0x01, 0x07}));

  vip.Clear();
  vip.set_auto_allocate_ip_type(V4_V6);
  vip.mutable_ipam_network_subnet()->set_subnet_uuid("s");
  // The subnet is field 16, key 0x82 0x01 = 130, with a length of 3 for its one nested string. It
  // precedes field 22 although the enum was set first, and V4_V6 is written as 2.
  EXPECT_EQ(vip.SerializeAsString(), Bytes({0x82, 0x01, 0x03, 0x1A, 0x01, 's', 0xB0, 0x01, 0x02}));
  vip.mutable_ip_address()->set_addr("10.0.0.1");
  EXPECT_FALSE(vip.IsInitialized());

  // The setters run from the highest field number to the lowest. The output starts with
  // tenant_uuid as field 100, then cloud_uuid as 101 and the checksum as 102, keys 802, 810 and
  // 818.
  VsVip shared;
  shared.set_vsvip_cloud_config_cksum("k");
  shared.set_cloud_uuid("c");
  shared.set_tenant_uuid("t");
  EXPECT_EQ(shared.SerializePartialAsString(),
            Bytes({0xA2, 0x06, 0x01, 't', 0xAA, 0x06, 0x01, 'c', 0xB2, 0x06, 0x01, 'k'}));
  shared.set_uuid("u");
  shared.set_name("n");
  EXPECT_TRUE(shared.IsInitialized());
  // A shared VIP object that was complete becomes incomplete by gaining an address without a type,
  // so adding entries calls for a new check before a strict serialization.
  shared.add_vip()->mutable_ip_address()->set_addr("10.0.0.1");
  EXPECT_FALSE(shared.IsInitialized());

  VsVip no_tenant;
  no_tenant.set_uuid("u");
  no_tenant.set_name("n");
  const std::string wire = no_tenant.SerializePartialAsString();
  // The same bytes pass the partial parse and fail the strict one, which shows that the wire data
  // is well formed and that the missing tenant is the sole objection.
  EXPECT_TRUE(VsVip().ParsePartialFromString(wire));
  EXPECT_FALSE(VsVip().ParseFromString(wire));
  EXPECT_EQ(no_tenant.cloud_uuid(), "Default-Cloud");
  no_tenant.set_cloud_uuid("other");
  no_tenant.Clear();
  EXPECT_EQ(no_tenant.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(no_tenant.has_cloud_uuid());

  IPNetworkSubnet both;
  // Both ways of naming a subnet are set at once. They do not form a oneof, so setting the second
  // leaves the first in place and both survive the round trip; a consumer has to decide which one
  // counts.
  both.set_subnet_uuid("subnet-1");
  both.mutable_subnet()->set_mask(24);
  both.mutable_subnet()->mutable_ip_addr()->set_addr("10.0.0.0");
  both.mutable_subnet()->mutable_ip_addr()->set_type(V4);
  IPNetworkSubnet back;
  ASSERT_TRUE(back.ParseFromString(both.SerializeAsString()));
  EXPECT_EQ(back.subnet_uuid(), "subnet-1");
  EXPECT_EQ(back.subnet().mask(), 24);
}

// The shared VIP object has hooks of its own, and its message options differ from those of the
// virtual service: db_notification is absent here.
TEST(VsVips, Options) {
  EXPECT_EQ(Vip::descriptor()->options().GetExtension(key), "vip_id");
  const auto& o = VsVip::descriptor()->options();
  EXPECT_EQ(o.GetExtension(m_must), "VsVipCheck");
  EXPECT_EQ(o.GetExtension(m_pre), "VsVipCheck");
  EXPECT_EQ(o.GetExtension(m_default), "VsVipDefault");
  EXPECT_EQ(o.GetExtension(m_resolve), "VsVipResolve");
  EXPECT_FALSE(o.HasExtension(db_notification));
  EXPECT_TRUE(Opts(Vip::descriptor(), "vip_id").GetExtension(f_mandatory));
  EXPECT_EQ(Opts(Vip::descriptor(), "network_uuid").GetExtension(hyperlink_to), "Network");
  EXPECT_EQ(Opts(IPNetworkSubnet::descriptor(), "network_uuid").GetExtension(hyperlink_to), "Network");
  EXPECT_EQ(Opts(VsVip::descriptor(), "vrf_context_uuid").GetExtension(weak_refers_to), "VrfContext");
  EXPECT_EQ(Opts(VsVip::descriptor(), "dns_info").GetExtension(max_elements), 1000);
  EXPECT_EQ(Opts(VsVip::descriptor(), "vsvip_cloud_config_cksum").GetExtension(introduced_in), "17.2.9, 18.1.2");
  // The IPv6 members came in 18.1.1, everything else of Vip in 17.1.1.
  const std::set<std::string> v6 = {"ip6_address", "subnet6_uuid", "subnet6", "floating_ip6", "floating_subnet6_uuid",
                                    "auto_allocate_ip_type"};
  const Descriptor* d = Vip::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // Walks over the fields of the descriptor rather than a list of names, so a field added to Vip
    // is checked as well. Unless its name is in the set above, it is expected to carry 17.1.1.
    EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), v6.count(d->field(i)->name()) ? "18.1.1" : "17.1.1")
        << d->field(i)->name();
  }
}

// ---- placement records ------------------------------------------------------------------

TEST(VsPlacement, SeListDefaultsAndWireForm) {
  SeList e;
  EXPECT_FALSE(e.IsInitialized());
  EXPECT_EQ(e.SerializePartialAsString(), "");
  e.set_se_uuid("s");
  ASSERT_TRUE(e.IsInitialized());
  // One required string is enough for a complete record. The many defaults read below are not part
  // of the three bytes, so a receiver fills them in from its own schema.
  EXPECT_EQ(e.SerializeAsString(), Bytes({0x0A, 0x01, 's'}));
  EXPECT_TRUE(e.is_primary());
  EXPECT_FALSE(e.is_standby());
  EXPECT_EQ(e.vcpus(), 2);
  EXPECT_EQ(e.memory(), 2001);
  EXPECT_EQ(e.vip_subnet_mask(), 32);
  EXPECT_EQ(e.sec_idx(), 1);
  EXPECT_EQ(e.vip6_subnet_mask(), 128);
  const std::string status = "Programming Network reachability to the Virtual Service IP in the Cloud";
  // Pins the length of the literal in the test itself, so that an accidental edit to it is
  // reported as such and not as a wrong schema default.
  EXPECT_EQ(status.size(), 71u);
  EXPECT_EQ(e.attach_ip_status(), status);

  // Writing the default value true adds two bytes under field 3. Equal getters therefore do not
  // mean equal wire forms.
  e.set_is_primary(true);
  EXPECT_EQ(e.SerializeAsString(), Bytes({0x0A, 0x01, 's', 0x18, 0x01}));
  // Changes a number and a string away from nonzero defaults. After Clear() both must read the
  // schema's values again, which a plain zeroing would not give.
  e.set_memory(4096);
  e.set_attach_ip_status("attached");
  e.Clear();
  EXPECT_EQ(e.memory(), 2001);
  EXPECT_FALSE(e.has_memory());
  EXPECT_EQ(e.attach_ip_status(), status);

  // Two declared empty defaults, as against strings that declare none.
  for (const char* f : {"vip_intf_mac", "incarnation"}) {
    const FieldDescriptor* fd = Field(SeList::descriptor(), f);
    // Both kinds of string read as empty through the getter, so the descriptor is the one place
    // where a declared empty default can be told from a missing one.
    EXPECT_TRUE(fd->has_default_value()) << f;
    EXPECT_EQ(fd->default_value_string(), "") << f;
  }
  EXPECT_FALSE(Field(SeList::descriptor(), "version")->has_default_value());
  EXPECT_FALSE(Field(SeList::descriptor(), "is_connected")->has_default_value());

  // Numbers 2, 21 and 22 are unused: their data is kept and written back.
  const std::string extra = Bytes({0x10, 0x05, 0xA8, 0x01, 0x01, 0xB0, 0x01, 0x02});
  SeList kept;
  // The extra bytes are field 2 with 5, field 21 with 1 and field 22 with 2. The keys 0xA8 0x01
  // and 0xB0 0x01 decode to 168 and 176, or 21 * 8 and 22 * 8.
  ASSERT_TRUE(kept.ParseFromString(extra + Bytes({0x0A, 0x01, 's'})));
  EXPECT_EQ(kept.SerializeAsString(), Bytes({0x0A, 0x01, 's'}) + extra);
}

// Merging follows three rules: a set scalar replaces the old value, lists are appended, and
// submessages are merged field by field. The merge itself does not check required fields, so
// incomplete messages can be combined.
TEST(VsPlacement, MergeAndNestedRequiredFields) {
  SeList to, from;
  to.set_se_uuid("a");
  to.add_vnic()->set_mac("m1");
  to.mutable_snat_ip()->set_addr("1.1.1.1");
  from.set_se_uuid("b");
  from.add_vnic()->set_mac("m2");
  from.add_floating_intf_ip()->set_addr("2.2.2.2");
  from.mutable_snat_ip()->set_type(V6);
  to.MergeFrom(from);
  EXPECT_EQ(to.se_uuid(), "b");
  ASSERT_EQ(to.vnic_size(), 2);
  EXPECT_EQ(to.vnic(1).mac(), "m2");
  // The address came from one side and the type from the other. A merged submessage can thus mix
  // both sources: here an IPv4 text ends up with the type V6.
  EXPECT_EQ(to.snat_ip().addr(), "1.1.1.1");
  EXPECT_EQ(to.snat_ip().type(), V6);
  // Neither side set the memory. Its default is not copied as a value, so the field stays absent
  // after the merge.
  EXPECT_FALSE(to.has_memory());
  EXPECT_FALSE(to.IsInitialized());  // vnic elements lack their type, floating address its type

  VsSeVnic vnic;
  // 3 is not a declared vNIC type, so the required type field stays unset. That is why the partial
  // parse is used: an undeclared number in a required enum field makes a strict parse fail.
  ASSERT_TRUE(vnic.ParsePartialFromString(Bytes({0x0A, 0x01, 'm', 0x10, 0x03, 0x1A, 0x01, 'l'})));
  EXPECT_FALSE(vnic.has_type());
  EXPECT_EQ(vnic.type(), VNIC_TYPE_FE);
  EXPECT_FALSE(vnic.IsInitialized());
  // The rejected type under key 0x10 is written after field 3, since unknown fields come last.
  EXPECT_EQ(vnic.SerializePartialAsString(), Bytes({0x0A, 0x01, 'm', 0x1A, 0x01, 'l', 0x10, 0x03}));

  VsResProfile profile;
  EXPECT_FALSE(profile.IsInitialized());
  // Calling the mutable accessor is enough to make the required submessage present. The empty
  // resource satisfies the check, so it has no unset required field of its own.
  profile.mutable_res();
  EXPECT_TRUE(profile.IsInitialized());

  CurSeInfo cur;
  cur.set_se_uuid("s");
  EXPECT_FALSE(cur.IsInitialized());
  // The field is required and has no default, so the sender must state it. An explicit false
  // counts as an answer.
  cur.set_is_primary(false);
  EXPECT_TRUE(cur.IsInitialized());
  EXPECT_FALSE(Field(CurSeInfo::descriptor(), "is_primary")->has_default_value());

  VipDbExtension ext;
  EXPECT_TRUE(ext.IsInitialized());
  // An empty extension is complete, but a single empty list entry is not. The steps below repair
  // it level by level, from the record down to its vNIC, and the check turns true when the deepest
  // one is filled.
  ext.add_se_list();
  EXPECT_FALSE(ext.IsInitialized());
  ext.mutable_se_list(0)->set_se_uuid("s");
  ext.mutable_se_list(0)->add_vnic()->set_type(VNIC_TYPE_BE);
  EXPECT_FALSE(ext.IsInitialized());  // vnic without mac
  ext.mutable_se_list(0)->mutable_vnic(0)->set_mac("m");
  EXPECT_TRUE(ext.IsInitialized());
  // The time needs more than its seconds to be complete, so an otherwise finished extension is
  // incomplete again.
  ext.mutable_first_se_assigned_time()->set_secs(1);
  EXPECT_FALSE(ext.IsInitialized());
  const std::string kept = Bytes({0x20, 0x01, 0x28, 0x02});  // numbers 4 and 5 are unused
  VipDbExtension parsed;
  ASSERT_TRUE(parsed.ParseFromString(kept));
  // Neither number belongs to a declared field. The message consists of unknown data alone, and
  // comes back byte for byte.
  EXPECT_EQ(parsed.SerializeAsString(), kept);
}

TEST(VsPlacement, Options) {
  EXPECT_EQ(Opts(SeList::descriptor(), "se_uuid").GetExtension(hyperlink_to), "ServiceEngine");
  EXPECT_EQ(Opts(CurSeInfo::descriptor(), "se_uuid").GetExtension(hyperlink_to), "ServiceEngine");
  // Here sec_idx is both the name of a field, given as text, and the identifier of an option. The
  // field of that name does not carry the option of that name.
  EXPECT_FALSE(Opts(SeList::descriptor(), "sec_idx").HasExtension(sec_idx));
  // Pairs a message with one of its fields, because the fields that must carry f_nodiff are spread
  // over three messages.
  struct NoDiff {
    const Descriptor* d;
    const char* field;
  };
  for (const NoDiff& n : {NoDiff{SeList::descriptor(), "admin_down_requested"},
                          NoDiff{SeList::descriptor(), "attach_ip_success"},
                          NoDiff{SeList::descriptor(), "attach_ip_status"},
                          NoDiff{VipDbExtension::descriptor(), "requested_resource"},
                          NoDiff{VipDbExtension::descriptor(), "first_se_assigned_time"},
                          NoDiff{VipDbExtension::descriptor(), "num_additional_se"},
                          NoDiff{VirtualServiceDbExtension::descriptor(), "vh_child_vs_uuid"},
                          NoDiff{VirtualServiceDbExtension::descriptor(), "lif"},
                          NoDiff{VirtualServiceDbExtension::descriptor(), "apic_extension"}}) {
    EXPECT_TRUE(Opts(n.d, n.field).GetExtension(f_nodiff)) << n.field;
  }
  int deprecated = 0;
  for (int i = 0; i < SeList::descriptor()->field_count(); ++i) {
    const auto& o = SeList::descriptor()->field(i)->options();
    if (o.HasExtension(deprecated_in)) {
      ++deprecated;
      EXPECT_EQ(o.GetExtension(deprecated_in), "18.1.5") << SeList::descriptor()->field(i)->name();
    }
  }
  // The loop checks the release of each deprecated field it meets, and this count checks that
  // there are nine of them. Without it the loop would also pass if no field were deprecated.
  EXPECT_EQ(deprecated, 9);
  for (const Descriptor* d : {VsSeVnic::descriptor(), SeVipInterfaceList::descriptor(), SeList::descriptor(),
                              VirtualServiceResource::descriptor(), VsResProfile::descriptor(),
                              CurSeInfo::descriptor(), VipDbExtension::descriptor()}) {
    EXPECT_EQ(d->options().SerializeAsString(), "") << d->name();
  }
}

// ---- SE update and database extension -----------------------------------------------------

TEST(VsSeUpdate, DefaultsPresenceAndTwoByteKeys) {
  VirtualServiceSe se;
  EXPECT_EQ(se.uuid(), "virtualservice");
  EXPECT_EQ(se.total_vips(), 1u);
  EXPECT_EQ(se.metrics_mgr_port(), METRICS_MGR_PORT_0);
  EXPECT_EQ(se.prev_metrics_mgr_port(), METRICS_MGR_PORT_0);
  // uuid reads its default text, yet the message is incomplete. A required field has to be set
  // explicitly even if the wanted value is the default one.
  EXPECT_FALSE(se.IsInitialized());
  EXPECT_EQ(se.SerializePartialAsString(), "");

  se.set_uuid("virtualservice");  // the default value, now present
  ASSERT_TRUE(se.IsInitialized());
  // 0x0E is 14, the length of the text. The default is written in full once it is present.
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x0E}) + "virtualservice");
  se.set_total_vips(1);
  se.set_apic_mode(true);
  // Two-byte keys start at field 16, since 16 * 8 = 128 no longer fits in seven bits. 0x80 0x01 is
  // field 16 and 0xD8 0x01 is 88 + 128 = 216, field 27.
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x0E}) + "virtualservice" + Bytes({0x80, 0x01, 0x01, 0xD8, 0x01, 0x01}));
  se.Clear();
  EXPECT_EQ(se.uuid(), "virtualservice");
  EXPECT_FALSE(se.has_uuid());

  // No declared default on the ports here; VirtualServiceLogmgrMap declares one.
  EXPECT_FALSE(Field(VirtualServiceSe::descriptor(), "metrics_mgr_port")->has_default_value());
  // Reading an unset port gives METRICS_MGR_PORT_0 in both messages. The difference is in the
  // descriptor alone, and code that lists declared defaults would see it.
  EXPECT_TRUE(Field(VirtualServiceLogmgrMap::descriptor(), "metrics_mgr_port")->has_default_value());
  EXPECT_TRUE(Field(VirtualServiceLogmgrMap::descriptor(), "prev_metrics_mgr_port")->has_default_value());
  EXPECT_TRUE(Field(VirtualServiceSe::descriptor(), "uuid")->has_default_value());
  EXPECT_EQ(VirtualServiceLogmgrMap().prev_metrics_mgr_port(), METRICS_MGR_PORT_0);
}

// The port is an enum whose numbers are port numbers, so a port without an enumerator is not
// stored in the field. A reader that skips the presence check would get METRICS_MGR_PORT_0 in its
// place.
TEST(VsSeUpdate, MetricsManagerPortsAcceptOnlyTheirNumbers) {
  VirtualServiceSe se;
  // 0xA9 0x27 is 41 + 39 * 128 = 5033, a declared number, under key 0x60, which is field 12.
  ASSERT_TRUE(se.ParseFromString(Bytes({0x0A, 0x01, 'u', 0x60, 0xA9, 0x27})));
  EXPECT_EQ(se.metrics_mgr_port(), METRICS_MGR_PORT_2);

  const std::string wire = Bytes({0x60, 0x92, 0x27, 0x0A, 0x01, 'u', 0x80, 0x01, 0x00});
  // The object still holds the port from the parse above. ParseFromString() clears it first, and
  // the absent port below depends on that. The new number is 18 + 39 * 128 = 5010, which no
  // enumerator has.
  ASSERT_TRUE(se.ParseFromString(wire));
  EXPECT_FALSE(se.has_metrics_mgr_port());
  EXPECT_EQ(se.metrics_mgr_port(), METRICS_MGR_PORT_0);
  // The unknown port moves behind field 16. That field holds 0 and is still written, because it
  // was present in the input.
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x80, 0x01, 0x00, 0x60, 0x92, 0x27}));

  VirtualServiceLogmgrMap map;
  ASSERT_TRUE(map.ParseFromString(Bytes({0x28, 0xB2, 0x27})));  // 5042
  EXPECT_FALSE(map.has_prev_metrics_mgr_port());
  // The refused number is kept under its own field number 5, so writing the map again does not
  // lose it.
  EXPECT_EQ(map.GetReflection()->GetUnknownFields(map).field(0).number(), 5);
}

// Walks one object through changes that switch its initialized state on and off. The order
// matters: each problem is solved or removed before the next one is added, so a false result has
// one cause.
TEST(VsSeUpdate, InitializationAndKeyBytes) {
  VirtualServiceSe se;
  se.set_uuid("u");
  se.mutable_gslb_dns_update()->add_obj_info();  // never affects initialization
  EXPECT_TRUE(se.IsInitialized());
  se.mutable_first_se_assigned_time()->set_secs(1);
  EXPECT_FALSE(se.IsInitialized());
  // 0 microseconds still has to be stated: the field is required, and setting it to zero makes it
  // present.
  se.mutable_first_se_assigned_time()->set_usecs(0);
  EXPECT_TRUE(se.IsInitialized());
  // The pointer refers to the entry inside the list, so the setters below change the parent's
  // state directly.
  auto* key_rec = se.add_tls_ticket_key();
  key_rec->set_name("k");
  key_rec->set_aes_key("");
  EXPECT_FALSE(se.IsInitialized());
  key_rec->set_hmac_key("");
  EXPECT_TRUE(se.IsInitialized());  // present but empty keys are fine
  // Creates an empty virtual service inside the update, which lacks its uuid, name and tenant.
  // Attaching the object is optional, but once attached it must be complete.
  se.mutable_virtual_service();
  EXPECT_FALSE(se.IsInitialized());
  // Removes the incomplete object again. If it stayed, the check after the debug record would be
  // false whatever that record contained.
  se.clear_virtual_service();
  se.mutable_datapath_debug()->set_uuid("d");
  EXPECT_FALSE(se.IsInitialized());

  TLSTicket ticket;
  ticket.set_name("t");
  // Key material may contain zero bytes and bytes that are not valid UTF-8. The values must come
  // back unchanged, which is why the field type is checked to be bytes and not string.
  ticket.set_aes_key(Bytes({0x00, 0xFF, 0x80, 0x7F}));
  // Built from a count and a character because a literal of zero bytes would end at the first one
  // when converted to std::string.
  ticket.set_hmac_key(std::string(3, '\0'));
  TLSTicket back;
  ASSERT_TRUE(back.ParseFromString(ticket.SerializeAsString()));
  EXPECT_EQ(back.aes_key(), Bytes({0x00, 0xFF, 0x80, 0x7F}));
  EXPECT_EQ(back.hmac_key(), std::string(3, '\0'));
  EXPECT_EQ(Field(TLSTicket::descriptor(), "aes_key")->type(), FieldDescriptor::TYPE_BYTES);

  VirtualServiceDbExtension db;
  EXPECT_TRUE(db.IsInitialized());
  EXPECT_EQ(db.SerializeAsString(), "");
  db.mutable_apic_extension()->set_uuid("a");
  EXPECT_FALSE(db.IsInitialized());  // txn_uuid missing
  db.mutable_apic_extension()->set_txn_uuid("x");
  EXPECT_TRUE(db.IsInitialized());
  // The missing field lies two levels down, in the server record of a VIP's runtime entry. The
  // check goes through nested lists as well as single submessages.
  db.add_vip_runtime()->add_se_list();
  EXPECT_FALSE(db.IsInitialized());
}

// Appending has a consequence for incremental updates: merging the same message twice doubles its
// lists, because entries are not compared.
TEST(VsSeUpdate, MergeAppendsEveryList) {
  VirtualServiceSe to, from;
  to.set_uuid("u");
  to.add_gs_uuids("g1");
  to.mutable_virtual_service()->set_name("a");
  from.add_gs_uuids("g2");
  from.add_gs_uuids_v2("v");
  from.add_se_list()->set_se_uuid("s");
  from.add_ipam_dns_records()->set_type(DNS_RECORD_A);
  from.mutable_virtual_service()->set_uuid("b");
  to.MergeFrom(from);
  // The target's own entries come first and the merged ones follow in their order.
  EXPECT_THAT(to.gs_uuids(), ::testing::ElementsAre("g1", "g2"));
  EXPECT_EQ(to.gs_uuids_v2_size(), 1);
  EXPECT_EQ(to.se_list_size(), 1);
  EXPECT_EQ(to.ipam_dns_records_size(), 1);
  // Each side set a different field of the nested object, so both values are kept. Replacing the
  // submessage as a whole would have lost the name.
  EXPECT_EQ(to.virtual_service().name(), "a");
  EXPECT_EQ(to.virtual_service().uuid(), "b");

  // The limit of 1000 records binds the configuration layer only.
  VirtualServiceSe many;
  many.set_uuid("u");
  // One record beyond the limit, each with just its type, which is enough for a complete DNS
  // record. The strict parse then returns all 1001.
  for (int i = 0; i < 1001; ++i) many.add_ipam_dns_records()->set_type(DNS_RECORD_A);
  VirtualServiceSe back;
  ASSERT_TRUE(back.ParseFromString(many.SerializeAsString()));
  EXPECT_EQ(back.ipam_dns_records_size(), 1001);
}

// Several fields exist under the same name in the update record and in the database extension, but
// their options differ. A change to one must not be copied to the other unchecked.
TEST(VsSeUpdate, Options) {
  EXPECT_TRUE(VirtualServiceSe::descriptor()->options().GetExtension(message_root));
  EXPECT_FALSE(VirtualServiceSe::descriptor()->options().HasExtension(db_notification));
  const Descriptor* se = VirtualServiceSe::descriptor();
  EXPECT_EQ(Opts(se, "gs_uuids").GetExtension(refers_to), "GslbService");
  EXPECT_EQ(Opts(se, "gs_uuids").GetExtension(deprecated_in), "17.1");
  EXPECT_FALSE(Opts(se, "gs_uuids_v2").HasExtension(refers_to));
  EXPECT_EQ(Opts(se, "ipam_dns_records").GetExtension(max_elements), 1000);
  // The limit of 1000 is declared on the update record and not on this field of the same name.
  EXPECT_FALSE(Opts(VirtualServiceDbExtension::descriptor(), "ipam_dns_records").HasExtension(max_elements));
  EXPECT_EQ(Opts(se, "self_se_election").GetExtension(introduced_in), "18.1.2");
  EXPECT_EQ(Opts(VirtualServiceDbExtension::descriptor(), "self_se_election").GetExtension(introduced_in), "18.1.4");
  // The double blank inside and the blank at the end belong to the text, as do the run-together
  // words in the next description. The comparison is exact.
  EXPECT_EQ(Opts(se, "gslb_send_interval").GetExtension(f_description),
            "This field is the same as gslb.send_interval.  It is used by SE to start various timers. ");
  EXPECT_EQ(Opts(se, "gslb_uuid").GetExtension(f_description),
            "Gslb uuid for DNS-VS. Replaced by gslb_dns_updateDeprecated but kept for sedp compatability");
  EXPECT_TRUE(Opts(VirtualServiceDbExtension::descriptor(), "redis_ip").HasExtension(deprecated_in));
  EXPECT_FALSE(Opts(VirtualServiceDbExtension::descriptor(), "redis_port").HasExtension(deprecated_in));
  for (const Descriptor* d : {TLSTicket::descriptor(), VsApicExtension::descriptor(),
                              VirtualServiceLogmgrMap::descriptor(), VirtualServiceDbExtension::descriptor()}) {
    EXPECT_EQ(d->options().SerializeAsString(), "") << d->name();
  }
}

// ---- operation parameters ---------------------------------------------------------------------

TEST(VsOperationParams, PresenceOfDefaultValuesAndDeclaredEmptyVipId) {
  // Default instances live as long as the program, so keeping pointers to them is fine. The common
  // base class lets one loop check five unrelated message types.
  const std::vector<const Message*> all = {&VsScaleoutParams::default_instance(), &VsScaleinParams::default_instance(),
                                           &VsMigrateParams::default_instance(),
                                           &VsSwitchoverParams::default_instance(),
                                           &VsResyncParams::default_instance()};
  for (const Message* m : all) {
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetDescriptor()->name();
    // None of the parameter messages has a required field, so the parser accepts an empty request.
    // Fields marked f_mandatory need a check elsewhere.
    EXPECT_TRUE(m->IsInitialized());
    EXPECT_EQ(m->GetDescriptor()->options().SerializeAsString(), "");
    const FieldDescriptor* vip_id = m->GetDescriptor()->FindFieldByName("vip_id");
    // FindFieldByName() returns null for a message that lacks the field, and such a message skips
    // the block. The checks inside therefore apply to any of the five that declares vip_id.
    if (vip_id != nullptr) {
      EXPECT_TRUE(vip_id->has_default_value());
      EXPECT_EQ(vip_id->default_value_string(), "");
      EXPECT_TRUE(vip_id->options().GetExtension(f_mandatory));
      EXPECT_EQ(vip_id->options().GetExtension(introduced_in), "17.1.1");
      EXPECT_FALSE(Field(m->GetDescriptor(), "uuid")->has_default_value());
    }
  }

  VsScaleoutParams out;
  out.set_vip_id("");
  out.set_new_vcpus(0);
  out.set_to_new_se(false);
  // All three values are empty or zero and still take two bytes each: fields 3 and 6 as varints
  // with 0, and field 7, the VIP identifier, as a string of length 0.
  EXPECT_EQ(out.SerializeAsString(), Bytes({0x18, 0x00, 0x30, 0x00, 0x3A, 0x00}));
  VsScaleinParams in;
  in.set_admin_down(false);
  EXPECT_EQ(in.SerializeAsString(), Bytes({0x20, 0x00}));
  EXPECT_FALSE(Field(VsScaleinParams::descriptor(), "scalein_primary")->has_default_value());
  EXPECT_TRUE(Field(VsScaleinParams::descriptor(), "admin_down")->has_default_value());
  // new_vcpus declares no default here, so an unset field reads 0. Presence is what separates no
  // wish from an explicit 0.
  EXPECT_FALSE(Field(VsMigrateParams::descriptor(), "new_vcpus")->has_default_value());

  VsResyncParams resync;
  resync.add_se_uuid("a");
  resync.add_se_uuid("b");
  resync.add_se_uuid("a");
  // The repeated string is written with its own key per entry. The second "a" is kept: the list is
  // not a set, and a receiver that needs distinct engines has to remove duplicates itself.
  EXPECT_EQ(resync.SerializeAsString(), Bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x12, 0x01, 'a'}));
  VsResyncParams more;
  more.set_uuid("u");
  more.add_se_uuid("c");
  more.MergeFrom(resync);
  // The existing entry stays in front, followed by the merged list in its original order,
  // duplicate included.
  EXPECT_THAT(more.se_uuid(), ::testing::ElementsAre("c", "a", "b", "a"));
}

// Similar parameters do not carry the same options: uuid is mandatory for a switchover and not for
// a scale-out, and the switchover's se_uuid has no hyperlink while the one for a resync has.
TEST(VsOperationParams, Options) {
  EXPECT_TRUE(Opts(VsScaleoutParams::descriptor(), "admin_up").GetExtension(f_hidden));
  EXPECT_TRUE(Opts(VsScaleinParams::descriptor(), "admin_down").GetExtension(f_hidden));
  EXPECT_EQ(Opts(VsScaleoutParams::descriptor(), "to_host_uuid").GetExtension(hyperlink_to), "VIMgrHostRuntime");
  EXPECT_EQ(Opts(VsMigrateParams::descriptor(), "to_host_uuid").GetExtension(hyperlink_to), "VIMgrHostRuntime");
  EXPECT_EQ(Opts(VsMigrateParams::descriptor(), "from_se_uuid").GetExtension(hyperlink_to), "ServiceEngine");
  EXPECT_EQ(Opts(VsResyncParams::descriptor(), "se_uuid").GetExtension(hyperlink_to), "ServiceEngine");
  EXPECT_TRUE(Opts(VsSwitchoverParams::descriptor(), "uuid").GetExtension(f_mandatory));
  EXPECT_FALSE(Opts(VsSwitchoverParams::descriptor(), "se_uuid").HasExtension(hyperlink_to));
  EXPECT_FALSE(Opts(VsScaleoutParams::descriptor(), "uuid").HasExtension(f_mandatory));
}

}  // namespace
