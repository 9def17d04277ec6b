// rpc_common.proto, rpc_request.proto and rpc_response.proto: the generic RPC
// request and reply with their unions. File frames (long import lists in
// order), declared defaults, worked encodings with their two-byte keys,
// declaration order where it differs from number order, unions that are not
// oneofs, required fields through nesting, unassigned numbers, and the field
// options of the response union.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "gslb_internal.pb.h"
#include "options.pb.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "rpc_response.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Turns import stems into file names, so "pool" becomes "pool.proto". The order is kept, since the
// import lists below are written in declaration order.
std::vector<std::string> WithSuffix(const std::vector<std::string>& stems) {
  std::vector<std::string> out;
  for (const std::string& s : stems) out.push_back(s + ".proto");
  return out;
}

// Whether a message type holds a required field, itself or in a message that
// it can hold.
bool HoldsRequired(const Descriptor* d, std::set<const Descriptor*>& seen) {
  // A type met before answers false, which ends the recursion for types that contain themselves.
  // The overall result stays right: had the earlier visit found a required field, the search would
  // already have returned true.
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_required()) return true;
    // Optional and repeated members are followed as well, so the result says that a message can be
    // incomplete, not that an empty one is. The type check comes first because message_type() is
    // null for scalar fields.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && HoldsRequired(f->message_type(), seen))
      return true;
  }
  return false;
}

// The members of a union, by name, whose types hold (or do not hold) a required field.
std::vector<std::string> MembersHoldingRequired(const Descriptor* d, bool holding) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    // The set must start empty for each member. Carried over, it would make a type shared by two
    // members answer false the second time, even if it holds a required field.
    std::set<const Descriptor*> seen;
    // The field type is passed on unchecked, so this helper is for messages whose fields are all
    // messages, as in the unions here.
    if (HoldsRequired(d->field(i)->message_type(), seen) == holding) {
      out.push_back(d->field(i)->name());
    }
  }
  return out;
}

// ---- The files as a whole ----------------------------------------------------------------------

TEST(RpcEnvelopeFiles, ImportsAndDeclarationOrder) {
  // no_file_options is left out for rpc_common.proto because that file does set options: the
  // generic-service switches checked at the end of this test.
  const kuv::testing::schema::FrameRules rules = {.proto2 = true, .no_nested_enums = true,
                                                  .no_oneofs = true};
  // The braces hold file name, imports, top-level messages and top-level enums, in that order.
  ExpectFileFrame({"rpc_common.proto",
                   {"common.proto", "rpc_response.proto", "rpc_request.proto"},
                   {"RPCRequest", "RPCResponse", "RelRsrcUpdRequest"},
                   {}},
                  rules);
  // ReadLevel is the one top-level enum in the three files. An import added to the schema needs
  // its stem here at the same position.
  ExpectFileFrame(
      {"rpc_request.proto",
       WithSuffix({"options", "pool", "health_monitor", "network_profile", "application_profile",
                   "match", "application_policy", "ssl", "network_policy", "debug_se",
                   "debug_controller", "se", "metrics_mgr_runtime", "pool_internal",
                   "vs_internal", "vs_runtime", "l4_internal", "l4_runtime", "flowtable",
                   "se_res_mgr", "se_group", "metrics_agent_rpc", "common", "connpool",
                   "vi_mgr_common", "vi_mgr_runtime", "network", "controller_properties",
                   "se_properties", "se_runtime", "apic", "nsx", "system", "cloud_objects",
                   "application_persistence_profile", "analytics_profile", "vrf", "httpcache",
                   "vs_ravizevizo", "auth", "events", "cloud_properties", "server_autoscale",
                   "micro_service", "hsm", "gslb", "gslb_runtime", "gslb_internal", "dns",
                   "dns_policy", "traffic_clone_profile", "waf", "error_page", "shard",
                   "l4_policy", "se_agent_runtime", "config_fault", "se_datastore"}),
       {"RPCRequestMetaData", "RPCRequestResource", "RPCRequestFilter", "RPCRequestActionParams"},
       {"ReadLevel"}},
      {.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true});
  ExpectFileFrame(
      {"rpc_response.proto",
       WithSuffix({"common", "options", "se", "vs_runtime", "pool_runtime",
                   "health_monitor_runtime", "l4_runtime", "l7_runtime", "se_runtime",
                   "l4_internal", "l7_internal", "vs_internal", "log_internal", "pool_internal",
                   "health_monitor_internal", "network_profile_internal",
                   "network_policy_internal", "application_profile_internal",
                   "application_policy_internal", "analytics_profile_internal", "ssl_internal",
                   "se_agent_runtime", "flowtable", "metrics_agent_rpc", "metrics_mgr_runtime",
                   "metrics_stats", "se_shared_db", "se_res_mgr", "application_policy_runtime",
                   "network_policy_runtime", "dns_policy_runtime", "se_group_runtime",
                   "connpool", "vi_mgr_common", "vi_mgr_runtime", "vi_mgr_rpc", "apic", "nsx",
                   "httpcache", "transaction", "server_autoscale", "analysis", "gslb_runtime",
                   "gslb_internal", "waf", "error_page", "l4_policy_runtime", "se_datastore",
                   "vs"}),
       {"RPCResponseMetaData", "RPCResponseResource", "RPCResponseActionParams"},
       {}},
      {.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true});

  const FileDescriptor* common = File("rpc_common.proto");
  // The options are read through this pointer, so a failed lookup has to end the test first.
  ASSERT_NE(common, nullptr);
  EXPECT_TRUE(common->options().cc_generic_services());
  EXPECT_TRUE(common->options().py_generic_services());
}

TEST(RpcEnvelopeFiles, OnlyPageSizeDeclaresADefault) {
  const std::map<std::string, std::string> none;
  EXPECT_EQ(DeclaredDefaults("rpc_common.proto"), none);
  EXPECT_EQ(DeclaredDefaults("rpc_response.proto"), none);
  // Keys are "Message.field" and values are the default as text. A new explicit default in one of
  // these files needs an entry here, since the whole map is compared.
  EXPECT_EQ(DeclaredDefaults("rpc_request.proto"),
            (std::map<std::string, std::string>{{"RPCRequestMetaData.page_size", "25"}}));
}

TEST(RpcEnvelopeFiles, ReadLevelNumbers) {
  EXPECT_EQ(Numbers(ReadLevel_descriptor()), (std::vector<int>{0, 1, 2}));
  // Probing from below zero to well past the last value shows that nothing outside 0 to 2 is
  // accepted. FieldsGoOutInNumberOrderAndUnknownsLast uses 3 as its undeclared level for that
  // reason.
  EXPECT_EQ(ValidIn(ReadLevel_IsValid, -2, 10), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ReadLevel_Name(INTERNAL), "INTERNAL");
}

// Declaration order is number order except 230 before 229 in the response union.
TEST(RpcEnvelopeFiles, UnionDeclarationOrder) {
  for (const Descriptor* d : {RPCRequestResource::descriptor(), RPCRequestFilter::descriptor(),
                              RPCRequestActionParams::descriptor()}) {
    std::vector<int> numbers = DeclaredNumbers(d);
    // is_sorted would accept equal neighbours, but field numbers are unique within a message, so
    // this means strictly rising.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
  }
  std::vector<int> response = DeclaredNumbers(RPCResponseResource::descriptor());
  ASSERT_EQ(response.size(), 180u);
  const auto at230 = std::find(response.begin(), response.end(), 230);
  // Must hold before the neighbours are read, as the iterator would otherwise be the end. The
  // checks that follow pin the run 228, 230, 229, 231.
  ASSERT_NE(at230, response.end());
  EXPECT_EQ(*(at230 + 1), 229);
  EXPECT_EQ(*(at230 - 1), 228);
  EXPECT_EQ(*(at230 + 2), 231);
  EXPECT_EQ(response.front(), 1);
  // The 180 members reach up to number 234, so the numbering has gaps;
  // RecordsMergeOrAppendAndUnknownsAreKept uses 2 and 217 from them.
  EXPECT_EQ(response.back(), 234);
  EXPECT_EQ(RPCRequestResource::descriptor()->field_count(), 51);
  EXPECT_EQ(RPCRequestFilter::descriptor()->field_count(), 51);
  EXPECT_EQ(RPCRequestActionParams::descriptor()->field_count(), 23);
}

// Which members can make a union incomplete depends on the carried types of
// many files; the lists are the ones the unions are documented with.
TEST(RpcEnvelopeFiles, MembersThatCanMakeAUnionIncomplete) {
  // Passing false lists the exceptions, which is shorter here: 6 of the 51 resource members can
  // never be incomplete, the other 45 can.
  EXPECT_EQ(MembersHoldingRequired(RPCRequestResource::descriptor(), false),
            (std::vector<std::string>{"apic_configuration", "apic_transaction", "gslb_dns_update",
                                      "gslb_dns_geo_update", "errorpage_body", "shard"}));
  // Here the members that can be incomplete are listed, 20 of 51. Names are compared with the
  // schema as declared, so spellings such as vi_subfolder_filtler have to stay.
  EXPECT_EQ(MembersHoldingRequired(RPCRequestFilter::descriptor(), true),
            (std::vector<std::string>{
                "persistence_filter", "flowtable_entry_filter", "metrics_agent_filter",
                "arp_table_filter", "server_filter", "se_metrics_filter", "vs_metrics_filter",
                "vi_subfolder_filtler", "vi_datastore_filtler", "vi_host_resource_filter",
                "vi_network_subnet_filter", "cps_doser_filter", "vi_redis_datastore_filter",
                "apic_epg_filter", "apic_cli_login", "geo_location_filter", "nsx_sg_filter",
                "nsx_internal_params", "nd_table_filter", "pool_metrics_filter"}));
  // 12 of the 23 action parameters. Being listed means a required field is reachable, possibly
  // only through a nested message that is absent by default.
  EXPECT_EQ(MembersHoldingRequired(RPCRequestActionParams::descriptor(), true),
            (std::vector<std::string>{
                "arp_table_filter", "ft_entry_delete", "persistence_filter", "pool_server_state",
                "se_fault_inject_exhaust_param", "cps_doser_filter", "apic_txn_params",
                "apic_disable_enable_vs_params", "gs_ops", "rediscover_vcenter_param",
                "nsx_fault_params", "resync"}));

  std::vector<int> never;
  int repeated = 0;
  const Descriptor* d = RPCResponseResource::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    std::set<const Descriptor*> seen;
    // Collected by number instead of name because the list is long: 38 of the 180 response members
    // can never be incomplete.
    if (!HoldsRequired(d->field(i)->message_type(), seen)) never.push_back(d->field(i)->number());
    if (d->field(i)->is_repeated()) ++repeated;
  }
  EXPECT_EQ(never, (std::vector<int>{46,  50,  51,  80,  95,  117, 120, 122, 125, 127,
                                     132, 133, 135, 136, 140, 142, 155, 164, 167, 169,
                                     172, 177, 183, 184, 185, 187, 191, 193, 200, 214,
                                     221, 225, 227, 228, 230, 231, 233, 234}));
  // That leaves 26 singular members. The difference matters on the wire: a repeated member appends
  // a further record, a singular one merges it.
  EXPECT_EQ(repeated, 154);
}

// ---- Request and reply -------------------------------------------------------------------------

TEST(RpcRequestReply, WorkedEncodings) {
  RPCRequest request;
  request.set_uuid("abc");
  EXPECT_TRUE(request.IsInitialized());
  // 0A is field 1, length-delimited (1 * 8 + 2), 03 the length, then the letters. The unset enums
  // read below add no bytes.
  EXPECT_EQ(Hex(request.SerializeAsString()), "0A 03 61 62 63");
  EXPECT_EQ(request.obj_type(), VIRTUALSERVICE);
  EXPECT_EQ(request.read_level(), SUMMARY);
  request.set_obj_type(VIRTUALSERVICE);
  request.set_read_level(SUMMARY);
  // Setting a field to the value it already reads as still marks it present, so both are written.
  // E9 07 is 0x69 + 7 * 128 = 1001 for field 2, and 20 00 is field 4 with value 0.
  EXPECT_EQ(Hex(request.SerializeAsString()), "0A 03 61 62 63 10 E9 07 20 00");

  RPCResponse response;
  EXPECT_FALSE(response.IsInitialized());
  response.set_error_message("x");
  // Another field being set does not help: rpc_status is required and still absent.
  EXPECT_FALSE(response.IsInitialized());
  // Drops error_message again, so that the encoding below shows the status alone.
  response.Clear();
  response.set_rpc_status(0);
  // A zero status satisfies the requirement, because presence counts and not the value.
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 00");

  RPCRequestMetaData meta;
  EXPECT_EQ(meta.page_size(), 25u);
  EXPECT_EQ(meta.SerializeAsString(), "");
  meta.set_page_size(25);
  // 0x19 is 25. The default is written once it is set explicitly, while the untouched message
  // above encoded to nothing.
  EXPECT_EQ(Hex(meta.SerializeAsString()), "08 19");
  meta.Clear();
  // Clear() goes back to the declared default, not to zero, and removes presence with it.
  EXPECT_EQ(meta.page_size(), 25u);
  EXPECT_FALSE(meta.has_page_size());
}

TEST(RpcRequestReply, FieldsGoOutInNumberOrderAndUnknownsLast) {
  // The setters run from field 10 down to field 1, the exact reverse of the expected bytes, so the
  // order of the calls cannot explain the result.
  RPCRequest request;
  request.set_cloud_uuid("c");
  request.set_name("n");
  request.set_tenant_uuid("t");
  // Calling a mutable_ accessor is enough to make a submessage present. An empty one is written as
  // its key and length 00, here 3A 00 for field 7.
  request.mutable_meta_data();
  request.mutable_action_params();
  request.mutable_filter();
  request.set_read_level(DETAIL);
  request.mutable_resource();
  request.set_obj_type(POOL);
  request.set_uuid("u");
  EXPECT_EQ(Hex(request.SerializeAsString()),
            "0A 01 75 10 EA 07 1A 00 20 01 2A 00 32 00 3A 00 42 01 74 4A 01 6E 52 01 63");

  // Field 11 is not declared; read_level 3 is no ReadLevel.
  RPCRequest parsed;
  // 58 01 is field 11 with value 1, and 20 03 is field 4 with value 3.
  ASSERT_TRUE(parsed.ParseFromString(Unhex("0A 01 75 58 01 20 03")));
  EXPECT_FALSE(parsed.has_read_level());
  EXPECT_EQ(UnknownVarints(parsed, 11), std::vector<uint64_t>{1});
  EXPECT_EQ(UnknownVarints(parsed, 4), std::vector<uint64_t>{3});
  // Unknown records follow the known fields in the order they arrived, not by number, so field 11
  // stays ahead of field 4.
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "0A 01 75 58 01 20 03");
}

TEST(RpcRequestReply, RequiredFieldsThroughTheBodies) {
  RPCResponse response;
  response.set_rpc_status(1);
  response.mutable_meta_data()->set_next_marker("m");
  // The status is set, but touching meta_data brought its own required num_entries into play. An
  // absent meta_data would have asked for nothing.
  EXPECT_FALSE(response.IsInitialized());
  EXPECT_EQ(response.InitializationErrorString(), "meta_data.num_entries");
  response.mutable_meta_data()->set_num_entries(0);
  EXPECT_TRUE(response.IsInitialized());
  response.mutable_action_params()->mutable_vi_create_se_rsp();
  // Compared with a fresh VICreateSERsp instead of a fixed value, so the check holds whether or
  // not an empty one of that type is complete.
  EXPECT_EQ(response.IsInitialized(), VICreateSERsp().IsInitialized());

  RelRsrcUpdRequest rel;
  rel.set_uuid("a");
  EXPECT_FALSE(rel.IsInitialized());
  rel.set_rel_obj_uuid("b");
  EXPECT_TRUE(rel.IsInitialized());
  rel.mutable_new_resource()->mutable_pool();
  EXPECT_FALSE(rel.IsInitialized());
  // A substring match, since the report joins all missing paths and an empty pool may lack more
  // than its uuid.
  EXPECT_THAT(rel.InitializationErrorString(), ::testing::HasSubstr("new_resource.pool.uuid"));

  RPCRequest request;
  request.set_uuid("x");
  request.mutable_action_params()->mutable_gs_ops();
  EXPECT_FALSE(request.IsInitialized());
  // An exact match: the path runs from the request through the union to the field, and nothing
  // else is missing.
  EXPECT_EQ(request.InitializationErrorString(), "action_params.gs_ops.uuid");
  request.mutable_action_params()->mutable_gs_ops()->set_uuid("g");
  // event_gen_params holds no required field, so adding it empty does not undo the completeness
  // gained by setting the uuid.
  request.mutable_action_params()->mutable_event_gen_params();
  EXPECT_TRUE(request.IsInitialized());
  request.mutable_filter()->mutable_se_metrics_filter();
  EXPECT_EQ(request.InitializationErrorString(), "filter.se_metrics_filter.se_uuid");
}

TEST(RpcRequestReply, MergeReplacesScalarsAndMergesBodies) {
  RPCRequest target;
  target.set_uuid("t");
  target.set_name("keep");
  target.mutable_resource()->mutable_shard()->set_uuid("metrics_mgr");
  RPCRequest source;
  source.set_uuid("s");
  source.set_obj_type(SHARD);
  source.mutable_resource()->mutable_pool()->set_name("p");
  // MergeFrom does not ask for completeness, so the source pool may lack its uuid.
  target.MergeFrom(source);
  EXPECT_EQ(target.uuid(), "s");
  // The source never set name, and unset fields leave the target alone.
  EXPECT_EQ(target.name(), "keep");
  EXPECT_EQ(target.obj_type(), SHARD);
  // The target's shard survives beside the source's pool. In a oneof, merging pool in would have
  // removed it.
  EXPECT_TRUE(target.resource().has_shard());
  EXPECT_EQ(target.resource().pool().name(), "p");
}

// ---- The request unions ------------------------------------------------------------------------

struct EmptyMember {
  // Declared name of the member, resolved by reflection in the union under test.
  const char* field;
  // Expected bytes as hex: the member's key followed by length 00.
  const char* wire;
};

// Each listed member present but empty, alone in its union.
void ExpectEmptyMembers(const google::protobuf::Message& prototype,
                        std::initializer_list<EmptyMember> cases) {
  for (const EmptyMember& c : cases) {
    SCOPED_TRACE(c.field);
    // New() hands ownership to the caller, and a fresh message per case keeps earlier members out
    // of the bytes.
    std::unique_ptr<google::protobuf::Message> m(prototype.New());
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    // A fatal failure returns from this helper only: the remaining cases of the list are skipped,
    // while the calling test goes on.
    ASSERT_NE(f, nullptr);
    // Reflection has separate calls for repeated and singular fields, and using the wrong one is a
    // fatal usage error.
    if (f->is_repeated()) {
      m->GetReflection()->AddMessage(m.get(), f);
    } else {
      m->GetReflection()->MutableMessage(m.get(), f);
    }
    // The partial form is needed because many members, such as pool, lack required fields when
    // empty.
    EXPECT_EQ(Hex(m->SerializePartialAsString()), c.wire);
  }
}

TEST(RpcRequestUnions, KeysOfEmptyMembers) {
  // To read a two-byte key, take the low seven bits of the first byte plus 128 times the second,
  // then divide by 8: D2 3E is 82 + 62 * 128 = 8018, which is field 1002 with wire type 2. By the
  // same sum EA 5F is field 1533.
  ExpectEmptyMembers(RPCRequestResource::default_instance(),
                     {{"pool", "D2 3E 00"},
                      {"shard", "EA 5F 00"},
                      {"l4_policy_set", "8A 41 00"},
                      {"service_engine", "E2 5D 00"},
                      {"pki_profile", "BA 5E 00"},
                      {"ipam_dns_records", "A2 5F 00"},
                      {"gslb_service_runtime", "AA 5F 00"}});
  ExpectEmptyMembers(RPCRequestFilter::default_instance(),
                     {{"metrics_mgr_filter", "CA 3E 00"},
                      {"vi_subfolder_filtler", "F2 3F 00"},
                      {"diff_queue_debug_filter", "F2 41 00"}});
  // These numbers start at 1, so low ones fit a one-byte key. The step comes at field 16:
  // vcenter_login has key 16 * 8 + 2 = 130, written 82 01.
  ExpectEmptyMembers(RPCRequestActionParams::default_instance(),
                     {{"arp_table_filter", "0A 00"},
                      {"dispatcher_stat_clear", "2A 00"},
                      {"vcenter_login", "82 01 00"},
                      {"resync", "FA 03 00"},
                      {"se_fault", "82 04 00"}});

  RPCRequest request;
  request.set_uuid("u");
  request.mutable_action_params();
  // An empty union inside the request costs two bytes, 32 00 for field 6, whichever members its
  // type declares.
  EXPECT_EQ(Hex(request.SerializeAsString()), "0A 01 75 32 00");
}

TEST(RpcRequestUnions, MembersAreIndependentAndGoOutInNumberOrder) {
  RPCRequestResource resource;
  resource.mutable_shard();
  resource.mutable_gs_ops();
  resource.add_ipam_dns_records();
  resource.mutable_pool();
  // All four stay present, as no member displaces another, and they come out as 1002, 1523, 1524,
  // 1533. Partial serialization is used because pool and gs_ops are incomplete.
  EXPECT_EQ(Hex(resource.SerializePartialAsString()), "D2 3E 00 9A 5F 00 A2 5F 00 EA 5F 00");

  RPCRequestFilter filter;
  filter.mutable_diff_queue_debug_filter();
  filter.mutable_se_datastore_debug_filter();
  // The full serializer works here, since neither filter type holds a required field. The numbers
  // are 1053 and 1054.
  EXPECT_EQ(Hex(filter.SerializeAsString()), "EA 41 00 F2 41 00");

  RPCRequestActionParams params;
  params.mutable_gs_ops();
  params.mutable_arp_table_filter();
  // gs_ops is field 48 in this union but 1523 in RPCRequestResource, so bytes of one union cannot
  // be read as the other.
  EXPECT_EQ(Hex(params.SerializePartialAsString()), "0A 00 82 03 00");
  RPCRequestActionParams back;
  // A plain parse would report failure, because gs_ops arrives without its uuid.
  ASSERT_TRUE(back.ParsePartialFromString(params.SerializePartialAsString()));
  EXPECT_TRUE(back.has_gs_ops());
  EXPECT_TRUE(back.has_arp_table_filter());
}

TEST(RpcRequestUnions, RepeatedOccurrencesMergeOrAppend) {
  RPCRequestResource resource;
  // pool { uuid: "a" } then pool { name: "n" }, then two DnsRecord elements.
  ASSERT_TRUE(resource.ParsePartialFromString(
      Unhex("D2 3E 03 0A 01 61 D2 3E 03 12 01 6E A2 5F 00 A2 5F 00")));
  EXPECT_EQ(resource.pool().uuid(), "a");
  // Both pool records contributed: a second record of a singular message merges into the first, so
  // uuid survives while name is added.
  EXPECT_EQ(resource.pool().name(), "n");
  // For a repeated member the second record becomes a second element instead, even when empty.
  EXPECT_EQ(resource.ipam_dns_records_size(), 2);

  RPCRequestFilter filter;
  ASSERT_TRUE(filter.ParseFromString(Unhex("FA 40 03 0A 01 61 FA 40 03 0A 01 62")));
  // Both records set the same string in gs_filter, field 1039, and within a merge the later scalar
  // wins.
  EXPECT_EQ(filter.gs_filter().gs_uuid(), "b");
}

TEST(RpcRequestUnions, UnassignedNumbersAndWrongWireTypesAreKept) {
  struct Case {
    // Points at a generated default instance, which lives as long as the program, so nothing here
    // owns or frees it.
    const google::protobuf::Message* prototype;
    const char* wire;  // one known member first, then the unknown record
  };
  const Case cases[] = {
      {&RPCRequestResource::default_instance(), "D2 3E 00 C8 3E 01"},  // 1001 varint
      {&RPCRequestResource::default_instance(), "D2 3E 00 82 3F 00"},           // 1008
      {&RPCRequestResource::default_instance(), "D2 3E 00 FA 5D 00"},           // 1503
      {&RPCRequestResource::default_instance(), "D2 3E 00 BD 5F 01 00 00 00"},  // 1527, 32-bit
      // pool's own number as a 64-bit value
      {&RPCRequestResource::default_instance(), "D2 3E 00 D1 3E 01 00 00 00 00 00 00 00"},
      {&RPCRequestFilter::default_instance(), "CA 3E 00 DA 40 00"},  // 1035
      {&RPCRequestFilter::default_instance(), "D2 3E 00 C8 3E 07"},  // 1001 as a varint
      {&RPCRequestActionParams::default_instance(), "0A 00 12 00 42 00"},  // 2 and 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    std::unique_ptr<google::protobuf::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParsePartialFromString(Unhex(c.wire)));
    // At least one, not exactly one: the last case carries two unassigned numbers, 2 and 8.
    EXPECT_GE(Unknown(*m).field_count(), 1);
    // The bytes come back unchanged because unknown records are written after the known ones,
    // which is why the cases put the known member first.
    EXPECT_EQ(Hex(m->SerializePartialAsString()), c.wire);
  }
  RPCRequestFilter filter;
  ASSERT_TRUE(filter.ParseFromString(Unhex("C8 3E 07")));
  // 1001 is metrics_mgr_filter's own number, but C8 3E announces a varint (1001 * 8 + 0) where a
  // message is declared. The record is kept as unknown and the member stays absent.
  EXPECT_FALSE(filter.has_metrics_mgr_filter());
}

TEST(RpcRequestUnions, CompletenessFollowsTheMembersTypes) {
  // Members whose types hold no required field never make the union incomplete.
  RPCRequestResource resource;
  // Adding an element shows that the nested hashes type asks for nothing either.
  resource.mutable_shard()->add_hashes();
  resource.mutable_errorpage_body();
  resource.mutable_apic_transaction();
  resource.mutable_gslb_dns_update();
  EXPECT_TRUE(resource.IsInitialized());
  resource.mutable_pool();
  // One incomplete member is enough to make the whole union incomplete, whatever else is present.
  EXPECT_FALSE(resource.IsInitialized());

  RPCRequestFilter filter;
  filter.mutable_se_params_filter();
  filter.mutable_vcenter_login();
  filter.mutable_delete_filter();
  filter.mutable_ms_filter();
  // None of these four filters appears in the list of MembersThatCanMakeAUnionIncomplete;
  // se_metrics_filter, added next, does.
  EXPECT_TRUE(filter.IsInitialized());
  filter.mutable_se_metrics_filter();
  EXPECT_FALSE(filter.IsInitialized());
  filter.mutable_se_metrics_filter()->set_se_uuid("se-1");
  EXPECT_TRUE(filter.IsInitialized());

  RPCRequestActionParams params;
  params.mutable_event_gen_params();
  params.mutable_se_fault();
  params.mutable_vcenter_login();
  EXPECT_TRUE(params.IsInitialized());
  params.mutable_resync();
  // resync can reach a required field, but that does not settle whether an empty one is complete,
  // so the outcome is compared with a fresh instance.
  EXPECT_EQ(params.IsInitialized(), GslbSiteOpsResync().IsInitialized());
}

TEST(RpcRequestUnions, ReleaseOptionsOnMembers) {
  // Keyed by message and field name. The option strings are compared exactly, so the blank after
  // the comma in "17.2.10, 18.1.2" counts.
  const std::map<std::pair<std::string, std::string>, std::vector<std::string>> want = {
      {{"RPCRequestResource", "l4_policy_set"}, {"introduced_in=17.2.7"}},
      {{"RPCRequestResource", "gslb_dns_geo_update"},
       {"deprecated_in=18.1.5", "introduced_in=17.1.1"}},
      {{"RPCRequestResource", "shard"}, {"introduced_in=18.1.1"}},
      {{"RPCRequestResource", "gs_ops"}, {}},
      {{"RPCRequestFilter", "se_cpu_stat_filter"}, {"introduced_in=17.2.10, 18.1.2"}},
      {{"RPCRequestFilter", "diff_queue_debug_filter"}, {"introduced_in=18.1.5, 18.2.1"}},
      {{"RPCRequestFilter", "metrics_mgr_filter"}, {}},
      {{"RPCRequestActionParams", "se_fault"}, {"introduced_in=18.1.5"}},
      {{"RPCRequestActionParams", "nsx_fault_params"}, {}},
  };
  for (const auto& [where, options] : want) {
    SCOPED_TRACE(where.first + "." + where.second);
    const FieldDescriptor* f = kuv::testing::schema::FieldOf(where.first, where.second);
    // Ends the test at a name that does not resolve, before its options are read; the trace above
    // tells which pair it was.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CustomOptions(f->options(), {.with_help = true}), options);
  }
}

// ---- The response union ------------------------------------------------------------------------

TEST(RpcResponseUnion, KeysAndNumberOrderOnTheWire) {
  RPCResponseResource resource;
  resource.add_seassert_stat_runtime();
  resource.add_batch_gs_summary();
  resource.add_ip6_route_table_runtime();
  resource.mutable_virtual_service_runtime_summary();
  resource.mutable_config_status();
  // Fields 1, 20, 229, 230 and 234. Number order governs the wire, so 229 precedes 230 although
  // the schema declares them the other way round.
  EXPECT_EQ(Hex(resource.SerializePartialAsString()),
            "0A 00 A2 01 00 AA 0E 00 B2 0E 00 D2 0E 00");

  RPCResponseResource both;
  both.add_gs_ops();
  both.mutable_gs_ops_v2()->set_uuid("v2");
  // The old and new members coexist: repeated gs_ops is field 202 with one empty element, and
  // gs_ops_v2 is field 215 with four bytes holding the uuid "v2".
  EXPECT_EQ(Hex(both.SerializePartialAsString()), "D2 0C 00 BA 0D 04 0A 02 76 32");
}

TEST(RpcResponseUnion, RecordsMergeOrAppendAndUnknownsAreKept) {
  RPCResponseResource resource;
  // Two config_status records (state 1, then reason "r"), two server summaries,
  // then numbers 2 and 217 and field 20 as a varint.
  const std::string wire = Unhex(
      "0A 02 08 01 0A 03 12 01 72 BA 01 00 BA 01 00 12 00 CA 0D 00 A0 01 05");
  ASSERT_TRUE(resource.ParsePartialFromString(wire));
  // The state comes from the first record and the reason from the second, so the later record did
  // not reset the earlier one.
  EXPECT_EQ(resource.config_status().state(), CONFIG_DOWN);
  ASSERT_EQ(resource.config_status().reason_size(), 1);
  EXPECT_EQ(resource.config_status().reason(0), "r");
  EXPECT_EQ(resource.server_runtime_summary_size(), 2);
  // Field 20 is this member's number, but a varint arrived instead of a message, so it counts
  // among the three unknowns along with 2 and 217.
  EXPECT_FALSE(resource.has_virtual_service_runtime_summary());
  EXPECT_EQ(Unknown(resource).field_count(), 3);
  // Not the input bytes: the two config_status records, of 2 and 3 bytes, come back as a single
  // record of length 05. The rest is unchanged.
  EXPECT_EQ(Hex(resource.SerializePartialAsString()),
            "0A 05 08 01 12 01 72 BA 01 00 BA 01 00 12 00 CA 0D 00 A0 01 05");
}

TEST(RpcResponseUnion, CompletenessFollowsTheViews) {
  RPCResponseResource resource;
  resource.mutable_diff_queue_status();
  resource.add_seassert_stat_runtime();
  resource.mutable_gslb_checker();
  // These three stay complete while empty, so the failure that follows is due to gs_ops_v2 alone.
  EXPECT_TRUE(resource.IsInitialized());
  resource.mutable_gs_ops_v2();
  EXPECT_FALSE(resource.IsInitialized());
  EXPECT_EQ(resource.InitializationErrorString(), "gs_ops_v2.uuid");

  RPCResponse response;
  response.set_rpc_status(0);
  *response.mutable_resource() = resource;
  // The status is already set, so what is missing comes from the copied resource.
  EXPECT_FALSE(response.IsInitialized());
  // Fills in the response's own copy; the local resource keeps its gap.
  response.mutable_resource()->mutable_gs_ops_v2()->set_uuid("g");
  EXPECT_TRUE(response.IsInitialized());
}

TEST(RpcResponseUnion, AggregateAndReleaseOptions) {
  std::map<std::string, int> by_value;
  std::vector<int> first, by_key;
  const Descriptor* d = RPCResponseResource::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Without this test, GetExtension would return the option's default for fields that lack it,
    // and they would be counted as if annotated.
    if (!f->options().HasExtension(aggregate)) continue;
    const AggregateType a = f->options().GetExtension(aggregate);
    ++by_value[AggregateType_Name(a)];
    if (a == AGGREGATE_TYPE_FIRST) first.push_back(f->number());
    if (a == AGGREGATE_TYPE_PRIMARY_KEY_IP_PORT) by_key.push_back(f->number());
  }
  // 41 + 8 + 2 gives 51 annotated members out of 180. The remaining 129 carry no aggregate option
  // at all.
  EXPECT_EQ(by_value, (std::map<std::string, int>{{"AGGREGATE_TYPE_ALL", 41},
                                                  {"AGGREGATE_TYPE_FIRST", 8},
                                                  {"AGGREGATE_TYPE_PRIMARY_KEY_IP_PORT", 2}}));
  // The eight numbers match the count for AGGREGATE_TYPE_FIRST above, so changing the option on a
  // member usually means editing both expectations.
  EXPECT_EQ(first, (std::vector<int>{47, 49, 50, 51, 107, 120, 222, 234}));
  // 23 is server_runtime_summary, as the key BA 01 in the parsing test shows.
  EXPECT_EQ(by_key, (std::vector<int>{23, 33}));

  // A sample of members, not the whole union. An empty list states that the member carries no
  // custom option.
  const std::map<std::string, std::vector<std::string>> want = {
      {"config_status", {}},
      {"service_engine_runtime_summary", {}},
      {"geo_location", {"aggregate=AGGREGATE_TYPE_FIRST", "introduced_in=17.1.1"}},
      {"gs_ops", {"deprecated_in=17.1.1"}},
      {"gs_ops_v2", {"introduced_in=17.1.1"}},
      {"vses_sharing_pool", {"introduced_in=17.1.6,17.2.2"}},
      {"bgp_debuginfo", {"introduced_in=17.2.8,18.1.1"}},
      {"cpu_stat_runtime_detail", {"introduced_in=17.2.10, 18.1.2"}},
      {"batch_gs_summary",
       {"f_description=List of runtime gslb service info for  one RPC batch",
        "introduced_in=17.2.13, 18.1.4"}},
      {"diff_queue_status", {"introduced_in=18.1.5, 18.2.1"}},
  };
  for (const auto& [field, options] : want) {
    SCOPED_TRACE(field);
    // with_help is on because the expected options of batch_gs_summary include its f_description
    // text.
    EXPECT_EQ(CustomOptions(d->FindFieldByName(field)->options(), {.with_help = true}), options);
  }
  int with_help = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->options().HasExtension(f_description)) ++with_help;
  }
  // That one is batch_gs_summary, listed above, so a description added to another member has to
  // raise this count.
  EXPECT_EQ(with_help, 1);
}

}  // namespace
