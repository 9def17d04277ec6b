// The SE resource manager schema (se_res_mgr): file frame, enum validity,
// declared and effective defaults (several differ from the type's zero or the
// enum's first value), worked encodings, required fields reached through
// nesting, unknown enum numbers, and the option values that stand out.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "se_res_mgr.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frame

TEST(SeResMgrFile, ImportsAndDeclarationOrder) {
  // The message list is long because order counts as well as membership: a message added, moved or
  // renamed in the schema has to change here at the same position. The flags state properties of
  // the whole file, such as proto2 syntax, which the presence, default and closed-enum checks
  // further down depend on.
  ExpectFileFrame(
      {"se_res_mgr.proto",
       {"common.proto", "options.proto", "vs.proto", "se_group.proto", "se.proto",
        "se_runtime.proto", "vrf.proto", "syserr.proto", "vi_mgr_common.proto",
        "vi_mgr_runtime.proto", "vs_runtime.proto", "dns.proto"},
       {"SeResourceVnic", "PendingConsumer", "SeResourceProto", "SeResourceCliProto",
        "SeCreatePendingProto", "RmVrfProto", "SeResourceConsumedProto", "VsProtocol", "SeIntf",
        "CreateInfo", "ModVnicInfo", "VnicIpInfo", "SwitchoverInfo", "UpdVipVnicInfo",
        "PlacementOpInfo", "PlacementHistory", "SeConsumerProto", "SeConsumerCliProto",
        "PlacementStats", "SeVipInfo", "ConVipInfo", "SeVipProto", "ResourceStatus",
        "ConsumerStatus", "PlacementStatus", "PlacementGlobals", "RmResMetrics", "RmConMetrics",
        "RmSeGrpMetrics", "RmMetrics", "SeResourceManagerProtoRuntime", "SeResourceManagerProto",
        "SeGarbageCollectorJob", "SeGeneratorJob", "TickGeneratorJob", "SeResourceFilter",
        "SeConsumerFilter", "SeVipFilter", "PlacementStatusFilter", "PlacementVrfFilter",
        "CandidateSeHostFilter", "RetryPlacementParams"},
       {"RmVnicType", "SeConsumerWriteOpsState", "PlacementOp", "StaleSeReason"}},
      {.proto2 = true,
       .no_file_options = true,
       .no_nested_enums = true,
       .no_oneofs = true,
       .fields_in_number_order = true});
}

// Sparse numbering: the gaps are not reserved, so their data survives as
// unknown fields.
TEST(SeResMgrFile, UnassignedNumbersAreKeptAsUnknown) {
  // The tag is the field number times 8 plus the wire type, in base-128 groups with the low group
  // first. F8 02 is 0x78 + 2 * 128 = 376, and 376 / 8 = 47 with wire type 0, so the 07 after it is
  // the value. A0 01 gives 160, which is field 20, and the single byte 18 gives field 3.
  const std::pair<const char*, const char*> cases[] = {
      // SeResourceProto field 47 (no 45 to 49), after the required fields.
      {"SeResourceProto", "0A 01 75 18 01 20 00 28 01 30 02 38 00 40 02 B8 03 01 F8 02 07"},
      // SeResourceConsumedProto field 20 (no 12 to 23).
      {"SeResourceConsumedProto", "0A 01 72 12 01 63 A0 01 05"},
      // SeConsumerProto has no 18 to 20 and 29 to 33; PlacementStats no 3.
      {"PlacementStats", "18 09"},
  };
  for (const auto& [type, hex] : cases) {
    // The expectation below mentions neither the type nor the bytes, so the trace is what tells a
    // reader which row failed.
    SCOPED_TRACE(type);
    std::unique_ptr<Message> m = Parse(type, hex);
    // The concrete type is known only by name, hence reflection. A count of exactly 1 also shows
    // that every other field in the bytes was recognised: had one of the eight leading fields of
    // the SeResourceProto row been renumbered, its old number would be counted here too.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
  }
  // Written back after the known fields.
  std::unique_ptr<Message> res = Parse("SeResourceProto", "F8 02 07 0A 01 75");
  // The input puts field 47 ahead of uuid, but the serializer writes known fields first and the
  // unknown set last, so the bytes come back reordered. The record lacks most of its required
  // fields, so this works only because Parse and Wire accept incomplete messages.
  EXPECT_EQ(Wire(*res), "0A 01 75 F8 02 07");
}

// --------------------------------------------------------------------------
// Enums

TEST(SeResMgrEnums, ValidityAndOrder) {
  // The scanned range starts below zero and runs past the last value, so an added number inside it
  // fails the test just as a removed one does.
  EXPECT_THAT(ValidIn(RmVnicType_IsValid, -2, 20), ElementsAre(0, 1));
  EXPECT_THAT(ValidIn(SeConsumerWriteOpsState_IsValid, -2, 20),
              ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // Neither this enum nor StaleSeReason has a value 0. A zero on the wire is therefore not a valid
  // member, which the unknown-number test below relies on.
  EXPECT_THAT(ValidIn(PlacementOp_IsValid, -2, 40),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
  EXPECT_THAT(ValidIn(StaleSeReason_IsValid, -2, 20), ElementsAre(1, 2, 3));

  // These spot checks tie names to numbers. The range checks above see only numbers, so two values
  // that swapped their numbers would pass there.
  EXPECT_EQ(SeConsumerWriteOpsState_Name(AWAITING_CHECK_CREATE_SE), "AWAITING_CHECK_CREATE_SE");
  EXPECT_EQ(PlacementOp_Name(PLACEMENT_OP_SWITCHOVER_PRIMARY), "PLACEMENT_OP_SWITCHOVER_PRIMARY");
  EXPECT_EQ(PLACEMENT_OP_ATTACH_IP_FAIL, 16);
  EXPECT_EQ(STALE_SE_UNUSED, 3);
  EXPECT_EQ(RM_VNIC_BACKEND, 1);

  // No value of any of the four carries an option.
  for (const char* name : {"RmVnicType", "SeConsumerWriteOpsState", "PlacementOp", "StaleSeReason"}) {
    // The pool looks up by full name. The bare name is enough because these enums are declared at
    // the top level of a file without a package; with a package the lookup would return null and
    // the assertion below would end the test.
    const google::protobuf::EnumDescriptor* e =
        google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      // A serialized size of zero covers every option at once, standard or custom, without having
      // to name them.
      EXPECT_EQ(e->value(i)->options().ByteSizeLong(), 0u) << e->value(i)->name();
    }
  }
}

// --------------------------------------------------------------------------
// Defaults

// Every field that declares a default, message by message; fields whose
// default equals the type's zero declare it too.
TEST(SeResMgrDefaults, DeclaredDefaults) {
  // The key is the message name and the value is the list of its defaults as name=value, with
  // enums by name and strings in quotes. A message missing from the map is expected to declare no
  // default at all, so adding the first default to such a message needs a new entry.
  const std::map<std::string, std::string> want = {
      {"SeResourceVnic",
       "last_vnic_op_ticks=0, marked_for_del=false, del_retries=0, connected=true, enabled=true, "
       "vnic_type=RM_VNIC_FRONTEND"},
      {"PendingConsumer", "state=IDLE, ticks=0"},
      {"SeResourceProto",
       "online=false, disconnected=false, in_use=false, controller_created=false, "
       "reason_code=SE_DEREG_POWERED_OFF, reboot_attempts=0, del_pending=false, "
       "del_start_ticks=0, bootup_failed=false, vinfra_discovered=false, at_curr_ver=true, "
       "version=\"0.0.0\", enable_state=SE_STATE_ENABLED, gateway_up=true, warm_starting=false, "
       "container_mode=false, container_type=CONTAINER_TYPE_HOST, upgrading=false, "
       "next_vnic_gc_ticks=0, sufficient_memory=true"},
      {"SeResourceConsumedProto",
       "static_se_binding=false, is_primary=false, is_stby=false, marked_for_scalein=false, "
       "sec_idx=1, attach_ip_in_progress=false, attach_ip_success=true, attach_ip_fail_cnt=0, "
       "attach_ip_fail_syserr=SYSERR_FAILURE, marked_for_delete=false, failover_attempts=0, "
       "last_failover_attempt_ticks=0, admin_down=false, state=IDLE"},
      {"SeIntf", "primary=false"},
      {"VnicIpInfo", "timed_out=true"},
      {"PlacementHistory", "user_acked=false"},
      {"SeConsumerProto",
       "apic_mode=false, num_vnics=0, disabled=false, state=IDLE, num_seq_spawn_fail=0, "
       "exclude_vnic_op=false, exclude_create_op=false, op_start_ticks=0, at_spawn_limit=false, "
       "placement_disabled=false, spawn_fail_reason_code=SYSERR_FAILURE, num_spawn_attempts=0, "
       "placement_disabled_reason_code=SYSERR_FAILURE, create_disabled=false, "
       "vnic_op_disabled=false, write_ops_disabled_reason_code=SYSERR_FAILURE, "
       "pending_vnic_op=false, vnic_ip_disabled=false, query_host_pending=false, "
       "insufficient_buffer_se=false, cloud_ready=true, "
       "cloud_unready_reason_code=SYSERR_FAILURE, east_west_placement=false, "
       "ign_pool_net_reach=false, num_seq_vnic_fail=0, enable_rhi=false, "
       "active_standby_se_tag=ACTIVE_STANDBY_SE_1, enable_rhi_snat=false, scaleout_ecmp=false, "
       "cloud_apis_ready=true, cloud_apis_unready_reason_code=SYSERR_FAILURE, "
       "num_seq_attach_ip_fail=0, attach_ip_fail_reason_code=SYSERR_FAILURE"},
      {"PlacementStats",
       "se_name_prefix=\"Kuv-\", se_name_suffix=0, num_se_create_call=0, "
       "num_se_create_success=0, num_se_create_fail=0, num_se_create_timed_out=0, "
       "num_se_freed=0, num_vnic_add_call=0, num_vnic_add_success=0, num_vnic_add_fail=0, "
       "num_vnic_del_call=0, num_vnic_del_success=0, num_vnic_del_fail=0"},
      {"ConsumerStatus", "state=OPER_RESOURCES, num_se_requested=0, num_se_assigned=0"},
      {"PlacementGlobals",
       "num_consumers=0, num_resources=0, num_create_pending=0, ticks=0, "
       "cold_start_in_progress=false, upgrade_in_progress=false, vs_resync_in_progress=false, "
       "vs_resync_timedout=false, se_reconnect_timedout=false"},
      {"RmResMetrics", "cpu_score=0"},
      {"RmConMetrics", "cpu_score=0"},
      {"SeResourceManagerProtoRuntime",
       "ticks=0, cold_start_in_progress=false, upgrade_in_progress=false, "
       "vs_resync_in_progress=false, vs_resync_timedout=false, se_reconnect_timedout=false"},
      {"SeGarbageCollectorJob", "sweep_delay=90"},
      {"SeGeneratorJob", "wait_time=30"},
      {"TickGeneratorJob", "tick_time=30"},
      {"SeConsumerFilter", "inc_hist=false"},
      {"PlacementStatusFilter", "precise=false"},
      {"CandidateSeHostFilter", "check_hosts=true"},
      {"RetryPlacementParams", "all_east_west=false"},
  };
  const FileDescriptor* file = File("se_res_mgr.proto");
  ASSERT_NE(file, nullptr);
  // The loop walks the schema rather than the map, so messages that have no entry are checked too.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    auto it = want.find(d->name());
    // Without the end() test, a message that has no entry would dereference the end iterator. Both
    // branches become a std::string, so the comparison is by content.
    EXPECT_EQ(DeclaredDefaults(d), it == want.end() ? "" : it->second) << d->name();
  }
}

// Defaults that are neither the type's zero nor the enum's first value; they
// are read while unset, never written, and restored by Clear.
TEST(SeResMgrDefaults, NonZeroDefaultsReadUnsetAndReturnOnClear) {
  SeResourceProto res;
  EXPECT_EQ(res.reason_code(), SE_DEREG_POWERED_OFF);
  EXPECT_EQ(res.container_type(), CONTAINER_TYPE_HOST);
  EXPECT_EQ(res.enable_state(), SE_STATE_ENABLED);
  // Unlike its neighbours, hypervisor has no declared default in the table above, so DEFAULT comes
  // from being the first value of its enum. Reordering that enum would change this result.
  EXPECT_EQ(res.hypervisor(), DEFAULT);
  EXPECT_TRUE(res.at_curr_ver());
  EXPECT_TRUE(res.gateway_up());
  EXPECT_TRUE(res.sufficient_memory());
  EXPECT_EQ(res.version(), "0.0.0");
  // Getters return the default whether or not the field was set, so only the has_ methods can tell
  // an absent field from one sent with the default value.
  EXPECT_FALSE(res.has_reason_code() || res.has_version() || res.has_gateway_up());

  // Only the eight required fields are written.
  res.set_uuid("u");
  res.set_vcpus(1);
  // Setting a proto2 field to zero still marks it present. That is why the expected bytes contain
  // 20 00 for this field and 38 00 for memory_inuse, and why both count as supplied for the
  // required check.
  res.set_vcpus_inuse(0);
  res.set_vcpus_free(1);
  res.set_memory(2);
  res.set_memory_inuse(0);
  res.set_memory_free(2);
  res.set_disk_gb(1);
  EXPECT_TRUE(res.IsInitialized());
  EXPECT_EQ(Wire(res), "0A 01 75 18 01 20 00 28 01 30 02 38 00 40 02 B8 03 01");
  SeResourceProto back;
  // ParseFromString returns false when a required field is missing, so this depends on all eight
  // setters above. The defaults read from the copy come from the compiled schema, since nothing
  // about them was in the bytes.
  ASSERT_TRUE(back.ParseFromString(Partial(res)));
  EXPECT_EQ(back.reason_code(), SE_DEREG_POWERED_OFF);
  EXPECT_EQ(back.version(), "0.0.0");

  // Each field first gets a value other than its default; otherwise the checks after Clear would
  // pass even if Clear did nothing.
  res.set_reason_code(SE_DEREG_HB_FAILURE);
  res.set_container_type(CONTAINER_TYPE_BRIDGE);
  res.set_version("18.1.5");
  res.set_gateway_up(false);
  res.Clear();
  EXPECT_EQ(res.reason_code(), SE_DEREG_POWERED_OFF);
  EXPECT_EQ(res.container_type(), CONTAINER_TYPE_HOST);
  EXPECT_EQ(res.version(), "0.0.0");
  EXPECT_TRUE(res.gateway_up());

  SeResourceVnic vnic;
  EXPECT_TRUE(vnic.connected());
  EXPECT_TRUE(vnic.enabled());
  EXPECT_EQ(vnic.vnic_type(), RM_VNIC_FRONTEND);

  SeResourceConsumedProto consumed;
  // An unset index reads as 1, not 0, so code that treats 0 as "not set" would misread this field;
  // has_sec_idx is the reliable test.
  EXPECT_EQ(consumed.sec_idx(), 1);
  EXPECT_TRUE(consumed.attach_ip_success());
  EXPECT_EQ(consumed.attach_ip_fail_syserr(), SYSERR_FAILURE);
  EXPECT_EQ(consumed.state(), IDLE);

  SeConsumerProto consumer;
  // The first value of Syserr is SYSERR_SUCCESS, as the PlacementHistory check below shows, so
  // these fields read as a failure only because each declares that default. Dropping one
  // declaration would turn an unset reason into success.
  for (Syserr code : {consumer.spawn_fail_reason_code(), consumer.placement_disabled_reason_code(),
                      consumer.write_ops_disabled_reason_code(),
                      consumer.cloud_unready_reason_code(),
                      consumer.cloud_apis_unready_reason_code(),
                      consumer.attach_ip_fail_reason_code()}) {
    EXPECT_EQ(code, SYSERR_FAILURE);
  }
  EXPECT_TRUE(consumer.cloud_ready());
  EXPECT_TRUE(consumer.cloud_apis_ready());
  EXPECT_EQ(consumer.active_standby_se_tag(), ACTIVE_STANDBY_SE_1);
  EXPECT_EQ(consumer.state(), IDLE);
  // Reading through the getters must not mark anything present. The size can be taken although the
  // required fields are unset, because ByteSizeLong does not check for them.
  EXPECT_EQ(consumer.ByteSizeLong(), 0u);

  ConsumerStatus status;
  EXPECT_EQ(status.state(), OPER_RESOURCES);
  EXPECT_FALSE(status.has_state());
  // OPER_UP is set so that Clear has something to undo; the value read afterwards must be the
  // declared default again.
  status.set_state(OPER_UP);
  status.Clear();
  EXPECT_EQ(status.state(), OPER_RESOURCES);

  // Enum fields without a declared default read their enum's first value.
  PlacementHistory history;
  // PlacementOp has no value 0, so an unset op cannot read as zero. It reads as a real operation,
  // and a caller has to ask has_op before acting on it.
  EXPECT_EQ(history.op(), PLACEMENT_OP_BIND_SE);
  EXPECT_EQ(history.reason(), SYSERR_SUCCESS);
  EXPECT_FALSE(history.user_acked());
  CreateInfo create;
  EXPECT_EQ(create.status(), SEVM_SUCCESS);
  // This timed_out has no declared default and reads false, while the field of the same name in
  // VnicIpInfo declares true. The two messages cannot share code that reads the flag without
  // checking presence.
  EXPECT_FALSE(create.timed_out());
  EXPECT_EQ(ModVnicInfo().status(), SEVM_SUCCESS);
  EXPECT_TRUE(VnicIpInfo().timed_out());
  EXPECT_EQ(SeCreatePendingProto().hypervisor(), DEFAULT);
}

TEST(SeResMgrDefaults, PlacementStatsPrefixAndJobSettings) {
  PlacementStats stats;
  EXPECT_EQ(stats.se_name_prefix(), "Kuv-");
  EXPECT_EQ(stats.num_se_create_call(), 0);
  EXPECT_EQ(stats.ByteSizeLong(), 0u);
  // The prefix is overwritten first so that Clear has to bring back the non-empty string default
  // and not just empty the field.
  stats.set_se_name_prefix("Other-");
  stats.Clear();
  EXPECT_EQ(stats.se_name_prefix(), "Kuv-");
  EXPECT_FALSE(stats.has_se_name_prefix());

  SeGarbageCollectorJob gc;
  SeGeneratorJob gen;
  TickGeneratorJob tick;
  EXPECT_EQ(gc.sweep_delay(), 90);
  EXPECT_EQ(gen.wait_time(), 30);
  EXPECT_EQ(tick.tick_time(), 30);
  // The sizes are unsigned, so a sum of zero means that each of the three messages is empty.
  EXPECT_EQ(gc.ByteSizeLong() + gen.ByteSizeLong() + tick.ByteSizeLong(), 0u);
  // Setting a field to its own default still makes it present, so it is written: 08 is field 1 as
  // a varint and 5A is 90. The serializer does not compare values with defaults.
  gc.set_sweep_delay(90);
  EXPECT_EQ(Wire(gc), "08 5A");
  gc.set_sweep_delay(5);
  gc.Clear();
  EXPECT_EQ(gc.sweep_delay(), 90);

  CandidateSeHostFilter candidate;
  EXPECT_TRUE(candidate.check_hosts());
  EXPECT_EQ(candidate.ByteSizeLong(), 0u);
  // An explicit false has to reach the wire here. If it were left out as a zero value, the
  // receiver would read the default, true.
  candidate.set_check_hosts(false);
  EXPECT_EQ(Wire(candidate), "08 00");
}

// --------------------------------------------------------------------------
// Encodings

TEST(SeResMgrWire, WorkedEncodings) {
  // Field numbers up to 15 fit in a one-byte tag, and 16 (16 * 8 = 128) is the first to need two:
  // num_se_freed is field 14 and gets 70, num_vnic_add_call is field 20 and gets A0 01. In the
  // vip6 row the length 09 covers 2 + 5 bytes of ip_addr plus 2 bytes of mask. Fields go out in
  // number order, so fip6 (91) precedes vsvip_uuid (93) although the text sets it second.
  const std::pair<std::unique_ptr<Message>, const char*> cases[] = {
      {Make("PlacementStats", "num_vnic_add_call: 1"), "A0 01 01"},
      {Make("PlacementStats", "num_se_freed: 1"), "70 01"},
      // A negative counter is a plain ten-byte varint, not zig-zag.
      {Make("PlacementStats", "se_name_suffix: -1"), "10 FF FF FF FF FF FF FF FF FF 01"},
      // Set out of order, written 1, 3, 4, 8.
      {Make("SeCreatePendingProto", "se_group_uuid: 'g' memory: 2 vcpus: 1 se_cookie: 'c'"),
       "0A 01 63 18 01 20 02 42 01 67"},
      {Make("SeCreatePendingProto", "max_ips_per_vnic: 3 az: 'z'"), "88 01 03 AA 01 01 7A"},
      {Make("PlacementGlobals", "cold_start_in_progress: false"), "28 00"},
      {Make("SeResourceManagerProtoRuntime", "ticks: 7 se_reconnect_timedout: true"),
       "28 07 60 01"},
      {Make("VsProtocol", "vip6 { ip_addr { addr: 'a' type: V6 } mask: 64 } type: "
                          "PROTOCOL_TYPE_UDP_PROXY service_port: 53"),
       "08 35 10 03 32 09 0A 05 0A 01 61 10 02 10 40"},
      {Make("VsProtocol", "service_port: -1 type: PROTOCOL_TYPE_TCP_PROXY"),
       "08 FF FF FF FF FF FF FF FF FF 01 10 00"},
      // Repeated scalars are not packed.
      {Make("SeResourceProto", "ip_masks: 24 ip_masks: -1"),
       "58 18 58 FF FF FF FF FF FF FF FF FF 01"},
      {Make("SeConsumerProto", "vsvip_uuid: 'v' fip6 { addr: 'a' type: V6 }"),
       "DA 05 05 0A 01 61 10 02 EA 05 01 76"},
      {Make("ConsumerStatus", "name: 'n' uuid: 'u'"), "0A 01 75 12 01 6E"},
  };
  for (const auto& [m, hex] : cases) {
    // The rows have no labels, so the failure message prints the type and the content of the
    // message.
    EXPECT_EQ(Wire(*m), hex) << m->GetTypeName() << " { " << m->ShortDebugString() << " }";
  }
  // A packed ip_masks block parses into the same two entries.
  std::unique_ptr<Message> packed = Parse("SeResourceProto", "5A 02 18 20");
  // 5A is field 11 with the length-delimited wire type, followed by two bytes holding 24 and 32.
  // Parsers accept both forms of a repeated scalar, but the writer follows the schema, so each
  // entry comes back with its own tag 58.
  EXPECT_EQ(Wire(*packed), "58 18 58 20");
}

TEST(SeResMgrWire, UnknownEnumNumbersGoToUnknownFields) {
  // Tag 10 is field 2 as a varint, and the values 0 and 17 lie just outside the valid range 1 to
  // 16 on either side.
  for (const char* hex : {"10 00", "10 11"}) {
    SCOPED_TRACE(hex);
    PlacementHistory history;
    // An unknown enum number is not a parse error in proto2. The number is set aside, the field
    // stays unset, and the call still succeeds because nothing required is missing.
    ASSERT_TRUE(history.ParseFromString(Unhex(hex)));
    EXPECT_FALSE(history.has_op());
    EXPECT_EQ(history.op(), PLACEMENT_OP_BIND_SE);
    EXPECT_EQ(UnknownVarints(history, 2).size(), 1u);
    // The number survives a read and rewrite, so a program with an older enum passes on a newer
    // value unchanged.
    EXPECT_EQ(Wire(history), hex);
  }
  // An unknown operational state keeps the declared default.
  std::unique_ptr<Message> status = Parse("ConsumerStatus", "0A 01 75 12 01 6E 38 63");
  // 38 63 is field 7 with the value 99. The static_cast is unchecked and needs the object behind
  // the Message pointer to be the generated class, so the type name given to Parse and the cast
  // must be changed together.
  EXPECT_EQ(static_cast<ConsumerStatus&>(*status).state(), OPER_RESOURCES);
  EXPECT_THAT(UnknownVarints(*status, 7), ElementsAre(99u));
  // A required enum whose only value is unknown leaves the record incomplete.
  VsProtocol protocol;
  // The bytes hold port 80 and type 4. Since 4 is not a member of the enum, the required type
  // counts as missing and the strict parse fails, although the bytes themselves are well formed.
  EXPECT_FALSE(protocol.ParseFromString(Unhex("08 50 10 04")));
  // Parse tolerates the missing field, which makes it possible to look at where the value 4 went.
  std::unique_ptr<Message> partial = Parse("VsProtocol", "08 50 10 04");
  EXPECT_FALSE(partial->IsInitialized());
  EXPECT_THAT(UnknownVarints(*partial, 2), ElementsAre(4u));
  // An active_tags entry outside ActiveStandbySeTag is not added.
  std::unique_ptr<Message> tags = Parse("SeResourceProto", "C8 02 01 C8 02 00");
  // C8 02 is field 41. The entry 1 is kept and the entry 0 moves to the unknown set, so the list
  // is shorter than what was sent and positions in it need not match the sender's.
  EXPECT_EQ(static_cast<SeResourceProto&>(*tags).active_tags_size(), 1);
  EXPECT_THAT(UnknownVarints(*tags, 41), ElementsAre(0u));
}

// --------------------------------------------------------------------------
// Required fields

TEST(SeResMgrRequired, InitializationThroughNesting) {
  // The shared texts hold a complete record, so a row that appends one incomplete submessage can
  // fail only because of that submessage.
  const std::string resource =
      "uuid: 'u' vcpus: 1 vcpus_inuse: 0 vcpus_free: 1 memory: 1 memory_inuse: 0 "
      "memory_free: 1 disk_gb: 1";
  // The inner res {} is needed: a row below with a bare res_total {} is expected to be incomplete.
  const std::string consumer =
      "uuid: 'u' notify_on_avail: true notify_q_name: 'q' res_total { res {} } "
      "res_pending { res {} } use_res_profile: false num_se: 1 num_se_pending: 0 "
      "num_stby_se: 0 num_stby_se_pending: 0";
  // Required means present, not meaningful: empty strings and zeros satisfy SeCreatePendingProto.
  // An optional submessage that is absent imposes nothing, so an empty SeResourceCliProto passes,
  // but once its resource is present that resource must be complete.
  const TextCases initialized = {
      {"SeResourceProto", resource},
      {"SeResourceProto", resource + " pending_consumers {} azure_info {}"},
      {"SeResourceCliProto", ""},
      {"SeResourceCliProto", "resource { " + resource + " }"},
      {"SeConsumerProto", consumer},
      {"SeConsumerProto", consumer + " dns_info {} placement_history { info { switchover_info {} } }"},
      {"SeIntf", ""},
      {"VsProtocol", "service_port: 80 type: PROTOCOL_TYPE_TCP_PROXY"},
      {"SeCreatePendingProto", "se_cookie: '' vcpus: 0 memory: 0 se_group_uuid: ''"},
      {"PlacementOpInfo", "mod_vnic_info {} switchover_info {} vip_vnic_info {}"},
      {"ConsumerStatus", "uuid: 'u' name: 'n'"},
      {"RmMetrics", "se_grp_metrics { uuid: 'g' con_metrics { uuid: 'c' } }"},
      {"SeResourceManagerProtoRuntime", "uuid: 'u' se_stats {}"},
      {"SeVipProto", "con_info {} con_info {}"},
      {"CandidateSeHostFilter", ""},
      {"RetryPlacementParams", "all_east_west: true"},
  };
  // The check descends through every submessage that is present, including entries of repeated
  // fields. In the row with create_info the gap sits in an empty mgmt_subnet, four levels below
  // the consumer, and still makes the whole consumer incomplete.
  const TextCases uninitialized = {
      {"SeResourceProto", "uuid: 'u' vcpus: 1 vcpus_inuse: 0 vcpus_free: 1 memory: 1 "
                          "memory_inuse: 0 memory_free: 1"},
      {"SeResourceProto", resource + " vnics { mac_addr: 'm' }"},
      {"SeResourceProto", resource + " vnic_op {}"},
      {"SeResourceProto", resource + " static_ip { addr: 'a' }"},
      {"SeResourceProto", resource + " resources_consumed { res_uuid: 'r' }"},
      {"SeResourceCliProto", "resource { uuid: 'u' }"},
      {"RmVrfProto", ""},
      {"RmVrfProto", "vrf_context {}"},
      {"SeResourceConsumedProto", "res_uuid: 'r' consumer_uuid: 'c' vip_intf_list {}"},
      {"SeResourceVnic", "mac_addr: 'm' is_kuv_internal_network: false subnet { mask: 24 }"},
      {"SeConsumerProto", "uuid: 'u' notify_on_avail: true notify_q_name: 'q' res_total {} "
                          "res_pending { res {} } use_res_profile: false num_se: 1 "
                          "num_se_pending: 0 num_stby_se: 0 num_stby_se_pending: 0"},
      {"SeConsumerProto", consumer + " services { service_port: 80 }"},
      {"SeConsumerProto", consumer + " placement_history { info { create_info { mgmt_subnet {} } } }"},
      {"SeConsumerProto", consumer + " se_placement_pending { res_uuid: 'r' }"},
      {"SeIntf", "ip { type: V4 }"},
      {"VsProtocol", "service_port: 80"},
      {"VsProtocol", "service_port: 80 type: PROTOCOL_TYPE_TCP_PROXY vip { mask: 32 }"},
      {"SeCreatePendingProto", "se_cookie: 'c' vcpus: 1 memory: 1 se_group_uuid: 'g' "
                               "mgmt_ip { addr: 'a' }"},
      {"PlacementHistory", "info { vnic_ip_info { subnet { ip_addr { addr: 'a' type: V4 } } } }"},
      {"ConsumerStatus", "uuid: 'u' name: 'n' resources { uuid: 'r' }"},
      {"PlacementStatus", "consumers { uuid: 'u' }"},
      {"RmMetrics", "se_grp_metrics { uuid: 'g' con_metrics {} }"},
      {"SeResourceManagerProtoRuntime", "uuid: 'u' vrfs {}"},
      {"SeResourceManagerProtoRuntime", "uuid: 'u' pending_creates { se_cookie: 'c' }"},
      {"SeResourceManagerProto", "se_group_uuids: 'g'"},
      {"SeVipProto", "vip { addr: 'a' }"},
  };
  // Both lists have the same type, so the compiler would not notice if they were passed in the
  // wrong order.
  ExpectRequiredFields(initialized, uninitialized);
}

// --------------------------------------------------------------------------
// Options

TEST(SeResMgrOptions, MessageOptions) {
  const FileDescriptor* file = File("se_res_mgr.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Every message outside these two must carry no option at all, so an option put on a third
    // message fails here.
    const bool flagged = d->name() == "SeResourceProto" || d->name() == "SeConsumerProto";
    EXPECT_EQ(AllOptions(d->options()), flagged ? "base_obj_db_notification=false" : "")
        << d->name();
  }
  // Present although false: the datastore reads its presence.
  EXPECT_TRUE(SeResourceProto::descriptor()->options().HasExtension(base_obj_db_notification));
}

// How many fields carry each option; a missing or extra option changes a count.
TEST(SeResMgrOptions, OptionCounts) {
  std::map<std::string, int> counts;
  const FileDescriptor* file = File("se_res_mgr.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::vector<const FieldDescriptor*> set;
      // ListFields returns only the options that are set, custom extensions among them. A repeated
      // option would appear once per field however many entries it has. Standard options such as
      // packed or deprecated would be listed as well, and would add a key that the expected map
      // does not have.
      d->field(j)->options().GetReflection()->ListFields(d->field(j)->options(), &set);
      for (const FieldDescriptor* o : set) ++counts[o->name()];
    }
  }
  // The whole map is compared, so an option name that appears for the first time fails even if the
  // listed counts still hold.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"deprecated_in", 8},
                                                {"f_description", 21},
                                                {"f_mandatory", 2},
                                                {"hyperlink_to", 9},
                                                {"introduced_in", 38},
                                                {"refers_to", 4}}));
}

TEST(SeResMgrOptions, FieldOptionValues) {
  struct Case {
    const char* message;
    const char* field;
    const char* options;
  };
  // Options are compared as one text of name=value pairs. Some values contain commas themselves,
  // such as 17.1.6,17.2.2, so the text cannot be split reliably at commas. SeConsumerProto.state
  // expects an empty text although it declares a default, because a default is part of the field
  // and not an option. f_mandatory is likewise only an annotation: the required-field test accepts
  // a CandidateSeHostFilter without vip_id.
  const Case cases[] = {
      {"SeResourceProto", "uuid", "hyperlink_to=ServiceEngine"},
      {"SeResourceProto", "se_group_uuid", "hyperlink_to=ServiceEngineGroup"},
      {"SeResourceProto", "vnic_ip_consumers", "deprecated_in=17.2.2"},
      {"SeResourceProto", "next_vnic_gc_ticks",
       "f_description=Ticks after which the next SE vnic garbage collection operation can be "
       "executed, introduced_in=17.2.3"},
      {"SeResourceProto", "sufficient_memory",
       "f_description=Indicates if SE has sufficient memory, introduced_in=18.1.2"},
      {"SeResourceConsumedProto", "consumer_uuid", "hyperlink_to=VirtualService"},
      // "admin_up.This" has no blank after the full stop.
      {"SeResourceConsumedProto", "admin_down",
       "f_description=This flag is set when scalein is called with admin_down. This flag gets "
       "reset when scaleout is called with admin_up.This SE will be temporarily not receiving "
       "traffic during the admin_down but the VS will not be removed from the SE, "
       "introduced_in=17.1.2"},
      {"CreateInfo", "host_uuid", "hyperlink_to=VIMgrHostRuntime"},
      {"ModVnicInfo", "network_uuid", "hyperlink_to=Network"},
      {"VnicIpInfo", "network_uuid", "hyperlink_to=Network"},
      {"PlacementHistory", "uuid", "hyperlink_to=ServiceEngine"},
      {"SeConsumerProto", "uuid", "hyperlink_to=VirtualService"},
      {"SeConsumerProto", "east_west_placement",
       "f_description=Force placement on all SE's in service group (Mesos mode only)"},
      {"SeConsumerProto", "subnet",
       "f_description=Subnet for choosing vnic that vip is placed on, deprecated_in=17.1.1"},
      {"SeConsumerProto", "service_subnet6",
       "f_description=Subnet for choosing vnic that vip6 is placed on, introduced_in=18.1.1"},
      {"SeConsumerProto", "dns_info",
       "f_description=DNS resolvable, fully qualified domain name of the virtualservice., "
       "introduced_in=17.1.1"},
      {"SeConsumerProto", "state", ""},
      {"SeVipProto", "standby_se_info", "introduced_in=17.1.1"},
      {"PlacementGlobals", "vs_resync_timedout",
       "f_description=VS resync timed out during coldstart., introduced_in=18.1.5"},
      {"SeResourceManagerProtoRuntime", "warmstart_consumer_uuids",
       "refers_to=SeConsumerProto, introduced_in=18.1.4"},
      {"SeResourceManagerProto", "se_group_uuids", "refers_to=ServiceEngineGroup"},
      {"SeResourceManagerProto", "resource_uuids", "refers_to=SeResourceProto"},
      {"CandidateSeHostFilter", "vip_id", "f_mandatory=true"},
      {"RetryPlacementParams", "vip_id",
       "f_description=Indicates the vip_id that needs placement retrial, f_mandatory=true, "
       "introduced_in=17.1.2"},
      {"RetryPlacementParams", "all_east_west",
       "f_description=Retry placement operations for all East-West services, "
       "introduced_in=17.1.6,17.2.2"},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* f = kuv::testing::schema::FieldOf(c.message, c.field);
    // A misspelt or removed field would give a null descriptor, which the next line dereferences.
    // The assertion ends the whole test, so the rows after it are not checked in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(AllOptions(f->options()), c.options) << c.message << "." << c.field;
  }
  // Here a single option is looked up by name, and the result is the bare value without the name=
  // prefix used in the table.
  EXPECT_EQ(FieldOption("PendingConsumer", "cookie", "introduced_in"), "17.2.2");
}

}  // namespace
