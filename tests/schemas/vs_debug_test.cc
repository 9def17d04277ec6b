// The debug objects of virtual services and service engines (debug_se.proto):
// declaration order, enum gaps, declared defaults, wire order, unknown enum
// numbers and the options that the configuration layer reads.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "debug_controller.pb.h"
#include "debug_se.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Pins the layout of debug_se.proto as the generated pool reports it. Reordering messages or
// imports fails here even where the wire format would stay the same, because the checks go by
// index and not by name.
TEST(DebugSeSchema, FileHeaderAndDeclarationOrder) {
  // The lookup goes by the file name that was registered when the generated code was built, so a
  // changed path prefix gives null. The ASSERT stops the test before the pointer is used.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("debug_se.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "options.proto");
  EXPECT_EQ(file->dependency(2)->name(), "debug_controller.proto");
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // The has_ form tells an option that was never set from one set to false; the plain getter would
  // return false for both.
  EXPECT_FALSE(file->options().has_java_generic_services());
  // With no service in the file, the two generic-service options above have nothing to generate,
  // yet they are still part of the descriptor.
  EXPECT_EQ(file->service_count(), 0);

  const std::vector<std::string> messages = {
      "DebugVsDataplane",        "DebugVirtualServiceCaptureProgress", "DebugVirtualServiceCaptureMetadata",
      "DebugVirtualServiceCapture", "DebugIpAddr",                   "DebugVirtualServiceSeParams",
      "DebugVirtualService",     "DebugSeCpuShares",                   "DebugSeFault",
      "DebugSeDataplane",        "DebugSeAgent",                       "DebugServiceEngine"};
  // This must be an ASSERT: the loop below indexes the list with the descriptor's count, so a
  // longer descriptor would read past the end of the vector.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << i;
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
  }
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->name(), "DebugVsDataplaneFlags");
  EXPECT_EQ(file->enum_type(1)->name(), "DebugVirtualServiceHM");
  EXPECT_EQ(file->enum_type(2)->name(), "DebugSeDataplaneFlags");

  // Numbers 1 and 2 of DebugSeAgent are gaps, not reserved.
  EXPECT_EQ(DebugSeAgent::descriptor()->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(DebugSeAgent::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(DebugSeAgent::descriptor()->reserved_range_count(), 0);
}

// Compares each enum with a hand-written set of numbers in two ways. The IsValid loop shows that
// the set and the enum agree from -2 to 60, and the value count then rules out aliases and values
// outside that window.
TEST(DebugSeSchema, EnumValidityFollowsTheDeclaredNumbers) {
  // Both ends are inclusive, so span(s, 19, 29) adds 11 numbers. Repeated calls on one set build
  // up the ranges between the gaps.
  auto span = [](std::set<int>& s, int lo, int hi) {
    for (int n = lo; n <= hi; ++n) s.insert(n);
  };
  std::set<int> vs_flags, hm, se_flags;
  // The three spans hold 16, 11 and 3 numbers, so 30 values are expected. A new flag must be added
  // here as well, or both the count and the loop fail.
  span(vs_flags, 0, 15);
  span(vs_flags, 19, 29);
  span(vs_flags, 50, 52);
  span(hm, 1, 3);
  span(se_flags, 0, 26);
  span(se_flags, 49, 53);

  struct Case {
    const char* name;
    std::function<bool(int)> is_valid;
    const EnumDescriptor* descriptor;
    // Points at one of the local sets above, which therefore have to stay alive and unchanged
    // while the cases are run.
    const std::set<int>* valid;
  };
  const Case cases[] = {
      {"DebugVsDataplaneFlags", DebugVsDataplaneFlags_IsValid, DebugVsDataplaneFlags_descriptor(), &vs_flags},
      {"DebugVirtualServiceHM", DebugVirtualServiceHM_IsValid, DebugVirtualServiceHM_descriptor(), &hm},
      {"DebugSeDataplaneFlags", DebugSeDataplaneFlags_IsValid, DebugSeDataplaneFlags_descriptor(), &se_flags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value_count counts declared names, while the set counts distinct numbers. Two names sharing
    // a number would make the left side larger.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.valid->size()));
    for (int n = -2; n <= 60; ++n) EXPECT_EQ(c.is_valid(n), c.valid->count(n) == 1) << n;
  }
  // The sets above know nothing of names, so these lines tie some names at the edges of the ranges
  // to their numbers. Swapping two names inside a range would pass the loop.
  EXPECT_EQ(DEBUG_VS_HM, 19);
  EXPECT_EQ(DEBUG_VS_ALL, 50);
  EXPECT_EQ(DEBUG_ERROR, 49);
  EXPECT_EQ(DEBUG_FLOW_MIRROR, 53);
  // Unset enum fields read the first declared value.
  EXPECT_EQ(DebugVsDataplane().flag(), DEBUG_VS_TCP_CONNECTION);
  EXPECT_EQ(DebugSeDataplane().flag(), DEBUG_DISPATCHER_FLOW);
}

// The first loop checks that a description is present on each value of the three enums, and the
// table then checks the exact wording of selected ones.
TEST(DebugSeSchema, EveryFlagCarriesItsDescription) {
  for (const EnumDescriptor* e : {DebugVsDataplaneFlags_descriptor(), DebugVirtualServiceHM_descriptor(),
                                  DebugSeDataplaneFlags_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      const auto& opts = e->value(i)->options();
      // Presence is tested and not the text, since GetExtension on a value without the option
      // would quietly return the extension's default.
      EXPECT_TRUE(opts.HasExtension(e_description)) << e->value(i)->name();
      EXPECT_FALSE(opts.HasExtension(text)) << e->value(i)->name();
    }
  }
  struct Case {
    const EnumDescriptor* e;
    int number;
    const char* description;
  };
  // The first two rows expect the same sentence for two different flags, so a description can't be
  // used to identify a flag.
  const Case cases[] = {
      {DebugVsDataplaneFlags_descriptor(), DEBUG_VS_TCP_RETRANSMIT, "Debug logs for TCP retransmit events"},
      {DebugVsDataplaneFlags_descriptor(), DEBUG_VS_TCP_REXMT, "Debug logs for TCP retransmit events"},
      {DebugVsDataplaneFlags_descriptor(), DEBUG_VS_HM, "Debug logs for Health Monitor events"},
      {DebugVsDataplaneFlags_descriptor(), DEBUG_VS_HM_EXT,
       "Enabled detailed trouble-shooting for external HMs for this vs"},
      {DebugVsDataplaneFlags_descriptor(), DEBUG_VS_NONE, "Turn off all logs for this virtual service"},
      {DebugVirtualServiceHM_descriptor(), DEBUG_VS_HM_INCLUDE, "Turn on capture for Health Monitor Packets as well"},
      {DebugSeDataplaneFlags_descriptor(), DEBUG_IP_PKT_IN, "Debug log for each packet received at TP layer"},
      {DebugSeDataplaneFlags_descriptor(), DEBUG_ND, "Neighbour Discovery debug logs"},
      {DebugSeDataplaneFlags_descriptor(), DEBUG_FLOW_MIRROR, "Debug logs for Flow Mirror"},
  };
  for (const Case& c : cases) {
    const auto* v = c.e->FindValueByNumber(c.number);
    // Stops the test on an unknown number, because v is dereferenced on the next line.
    ASSERT_NE(v, nullptr) << c.number;
    EXPECT_EQ(v->options().GetExtension(e_description), c.description) << v->name();
  }
}

// Reads the custom options through the descriptors. Where an option has a default, HasExtension
// and GetExtension are checked together, because the value alone doesn't show whether the message
// sets it.
TEST(DebugSeSchema, MessageAndFieldOptions) {
  // submode is declared true by default; five records switch it off explicitly.
  for (const Descriptor* d : {DebugVsDataplane::descriptor(), DebugVirtualServiceCapture::descriptor(),
                              DebugSeCpuShares::descriptor(), DebugSeFault::descriptor(),
                              DebugSeDataplane::descriptor()}) {
    // Both checks are needed: present and false means an explicit override. Dropping the option
    // from a message would turn the value back to true.
    EXPECT_TRUE(d->options().HasExtension(submode)) << d->name();
    EXPECT_FALSE(d->options().GetExtension(submode)) << d->name();
  }
  for (const Descriptor* d : {DebugSeAgent::descriptor(), DebugVirtualService::descriptor(),
                              DebugServiceEngine::descriptor()}) {
    // Here the option is absent and the true comes from the extension's own default, so changing
    // that default would change these messages too.
    EXPECT_FALSE(d->options().HasExtension(submode)) << d->name();
    EXPECT_TRUE(d->options().GetExtension(submode)) << d->name();
  }
  EXPECT_EQ(DebugVsDataplane::descriptor()->options().GetExtension(key), "flag");
  EXPECT_EQ(DebugSeDataplane::descriptor()->options().GetExtension(key), "flag");
  EXPECT_EQ(DebugSeCpuShares::descriptor()->options().GetExtension(key), "cpu");
  EXPECT_EQ(DebugSeAgent::descriptor()->options().GetExtension(key), "sub_module");

  const auto& vs = DebugVirtualService::descriptor()->options();
  EXPECT_EQ(vs.GetExtension(m_must), "DebugVirtualServiceCheck");
  // The option is written out as false. A reader that looks only at presence would treat this
  // message differently from one that looks at the value.
  EXPECT_TRUE(vs.HasExtension(base_obj_db_notification));
  EXPECT_FALSE(vs.GetExtension(base_obj_db_notification));
  EXPECT_FALSE(vs.HasExtension(db_notification));
  const auto& se = DebugServiceEngine::descriptor()->options();
  EXPECT_TRUE(se.GetExtension(db_notification));
  EXPECT_FALSE(se.HasExtension(base_obj_db_notification));

  const auto& pkt = Field(DebugVirtualServiceCapture::descriptor(), "pkt_size")->options();
  EXPECT_EQ(pkt.GetExtension(units), BYTES);
  // The leading :: picks the extension at global scope, whatever other range is visible here. The
  // option is plain text that protobuf doesn't enforce: other tests in this file set pkt_size to
  // 10, below 64, and it is serialized unchanged.
  EXPECT_EQ(pkt.GetExtension(::range), "64-1514");
  EXPECT_EQ(pkt.GetExtension(special_values), "{ 0 : 'full capture' }");
  const auto& duration = Field(DebugVirtualServiceCapture::descriptor(), "duration")->options();
  EXPECT_EQ(duration.GetExtension(units), MIN);
  // Unlike pkt_size, duration carries no range, just the special meaning of 0.
  EXPECT_FALSE(duration.HasExtension(::range));
  EXPECT_EQ(duration.GetExtension(special_values), "{ 0 : 'infinite' }");
  EXPECT_EQ(Field(DebugVirtualServiceSeParams::descriptor(), "se_uuids")->options().GetExtension(disp_hyperlink_to),
            "ServiceEngine");

  const auto& cloud = Field(DebugVirtualService::descriptor(), "cloud_uuid")->options();
  EXPECT_EQ(cloud.GetExtension(belongs_to), "Cloud");
  EXPECT_TRUE(cloud.GetExtension(f_immutable));
  EXPECT_EQ(Field(DebugVirtualService::descriptor(), "tenant_uuid")->options().GetExtension(belongs_to), "Tenant");
  EXPECT_EQ(Field(DebugServiceEngine::descriptor(), "tenant_uuid")->options().GetExtension(belongs_to), "Tenant");
  // A virtual service record has a cloud_uuid and a service engine record doesn't, so code shared
  // by the two can't assume the field exists.
  EXPECT_EQ(DebugServiceEngine::descriptor()->FindFieldByName("cloud_uuid"), nullptr);
  EXPECT_EQ(Field(DebugVirtualService::descriptor(), "resync_flows")->options().GetExtension(f_description),
            "This option re-synchronizes flows between Active-Standby service engines for all the virtual services "
            "placed on them. It should be used with caution because as it can cause a flood between Active-Standby");
  EXPECT_EQ(Field(DebugSeFault::descriptor(), "se_mbuf_cl_sanity")->options().GetExtension(introduced_in),
            "17.2.13,18.1.3");
  EXPECT_EQ(Field(DebugServiceEngine::descriptor(), "debug_ip")->options().GetExtension(f_description),
            "IP filter for SE pcap");
}

// has_default_value tells whether the schema writes a default, not what the field reads when
// unset. capture reads false without one, while duration reads 0 because of one.
TEST(DebugSeSchema, DeclaredDefaults) {
  struct Case {
    const Descriptor* d;
    const char* field;
    bool declared;
  };
  const Case cases[] = {
      {DebugVirtualServiceCapture::descriptor(), "pkt_size", true},
      {DebugVirtualServiceCapture::descriptor(), "duration", true},  // an explicit 0
      {DebugVirtualServiceCapture::descriptor(), "num_pkts", false},
      {DebugVirtualService::descriptor(), "capture", false},
      {DebugVirtualService::descriptor(), "debug_hm", true},
      {DebugVirtualService::descriptor(), "cloud_uuid", true},
      {DebugVirtualService::descriptor(), "resync_flows", true},
      {DebugVirtualService::descriptor(), "tenant_uuid", false},
      {DebugSeAgent::descriptor(), "log_every_n", true},
      {DebugServiceEngine::descriptor(), "name", true},
      {DebugVirtualServiceCaptureProgress::descriptor(), "progress_percent", false},
      {DebugVirtualServiceCaptureMetadata::descriptor(), "start_time", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field(c.d, c.field)->has_default_value(), c.declared) << c.d->name() << "." << c.field;
  }
  // Every fault-injection knob declares its default.
  const Descriptor* fault = DebugSeFault::descriptor();
  // Walks the fields by index, so a knob added later without a default fails here without any
  // change to the table.
  for (int i = 0; i < fault->field_count(); ++i) {
    EXPECT_TRUE(fault->field(i)->has_default_value()) << fault->field(i)->name();
  }
  const DebugSeFault f;
  EXPECT_EQ(f.se_malloc_fail_type(), 0u);
  EXPECT_FALSE(f.se_mbuf_cl_sanity());
}

TEST(DebugVirtualServiceRecord, UnsetFieldsReadTheirDefaultsAndWriteNothing) {
  DebugVirtualService d;
  // The partial parse is required: empty input lacks the required uuid and name, so
  // ParseFromString would return false.
  ASSERT_TRUE(d.ParsePartialFromString(""));
  EXPECT_FALSE(d.IsInitialized());
  EXPECT_EQ(d.debug_hm(), DEBUG_VS_HM_NONE);
  EXPECT_EQ(d.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(d.capture());
  EXPECT_FALSE(d.resync_flows());
  // Reading through the const accessor of an unset sub-message yields the default instance and
  // creates nothing, which the has_capture_params check below confirms. Calling
  // mutable_capture_params here would set the field and make the output non-empty.
  EXPECT_EQ(d.capture_params().pkt_size(), 128u);
  EXPECT_EQ(d.capture_params().duration(), 0u);
  EXPECT_FALSE(d.has_capture_params());
  EXPECT_EQ(d.SerializePartialAsString(), "");

  d.set_cloud_uuid("cloud-1");
  d.set_debug_hm(DEBUG_VS_HM_ONLY);
  d.add_flags()->set_flag(DEBUG_VS_SSL);
  // Clear must bring back the declared defaults, not an empty string or zero, and must empty the
  // repeated field. The three setters above make sure there is something to undo.
  d.Clear();
  EXPECT_EQ(d.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(d.has_cloud_uuid());
  EXPECT_EQ(d.debug_hm(), DEBUG_VS_HM_NONE);
  EXPECT_EQ(d.flags_size(), 0);

  // A packet size equal to the default is still written once set.
  DebugVirtualServiceCapture cap;
  cap.set_pkt_size(128);
  // 0x08 is field 1 as a varint. 128 needs two bytes: its low seven bits are 0, giving 0x80 with
  // the continuation bit, and the remaining 1 follows as 0x01.
  EXPECT_EQ(cap.SerializeAsString(), Bytes({0x08, 0x80, 0x01}));
  cap.set_pkt_size(10);
  EXPECT_EQ(cap.SerializeAsString(), Bytes({0x08, 0x0A}));
}

// The fields are set in reverse order, so the expected bytes can come only from ordering by field
// number and not by call order.
TEST(DebugVirtualServiceRecord, FieldsAreWrittenInNumberOrderWithTwoByteKeysFrom100) {
  DebugVirtualService d;
  // Setting false still marks the field as present, so it appears at the end of the output as B0
  // 06 00.
  d.set_resync_flows(false);
  d.set_cloud_uuid("c");
  d.set_tenant_uuid("t");
  d.set_debug_hm(DEBUG_VS_HM_ONLY);
  d.mutable_se_params()->add_se_uuids("s");
  d.mutable_capture_params()->set_pkt_size(10);
  d.set_capture(true);
  d.mutable_debug_ip()->add_addrs()->set_addr("a");
  d.mutable_debug_ip()->mutable_addrs(0)->set_type(V4);
  d.add_flags()->set_flag(DEBUG_VS_HM);
  d.set_name("n");
  d.set_uuid("u");
  ASSERT_TRUE(d.IsInitialized());
  // A key is number * 8 + wire type. For tenant_uuid that is 100 * 8 + 2 = 802, which splits into
  // 0xA2 and 0x06; numbers up to 15 fit in one byte. debug_ip shows the nesting: 22 07 opens field
  // 4 with 7 bytes, 0A 05 opens one address of 5 bytes, and that holds the string "a" and type 0.
  EXPECT_EQ(d.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x02, 0x08, 0x13, 0x22, 0x07, 0x0A, 0x05, 0x0A, 0x01,
                   'a', 0x10, 0x00, 0x28, 0x01, 0x32, 0x02, 0x08, 0x0A, 0x3A, 0x03, 0x0A, 0x01, 's', 0x40, 0x02,
                   0xA2, 0x06, 0x01, 't', 0xAA, 0x06, 0x01, 'c', 0xB0, 0x06, 0x00}));
}

// Proto2 enums are closed: a number that isn't declared is kept as an unknown field and the enum
// field stays unset. For a required field this also makes the message incomplete.
TEST(DebugVirtualServiceRecord, InvalidEnumNumbersStayUnknown) {
  // These numbers sit right beside the declared ranges. 53 is a valid service engine flag but not
  // a virtual service flag, so the two enums can't be mixed up.
  for (int n : {16, 17, 18, 30, 49, 53}) {
    SCOPED_TRACE(n);
    const std::string wire = Bytes({0x08, n});
    DebugVsDataplane flag;
    ASSERT_TRUE(flag.ParsePartialFromString(wire));
    EXPECT_FALSE(flag.has_flag());
    EXPECT_FALSE(flag.IsInitialized());
    // The unknown number survives a parse and write unchanged, so an older reader doesn't lose a
    // newer flag when it passes the record on.
    EXPECT_EQ(flag.SerializePartialAsString(), wire);
    // The full parse fails because flag is required and counts as missing, not because the bytes
    // are malformed.
    EXPECT_FALSE(DebugVsDataplane().ParseFromString(wire));
  }
  for (int n : {0, 19, 29, 50, 52}) {
    DebugVsDataplane flag;
    ASSERT_TRUE(flag.ParseFromString(Bytes({0x08, n}))) << n;
    EXPECT_EQ(flag.flag(), n);
  }

  // debug_hm 0 and 4 stay unknown under field 8 and come back after the listed fields.
  for (int n : {0, 4}) {
    SCOPED_TRACE(n);
    DebugVirtualService d;
    // The full parse succeeds here, as debug_hm is optional. The input has 0x40, the key of field
    // 8, before tenant_uuid; the expected output below has it after, since unknown fields are
    // written behind the known ones.
    ASSERT_TRUE(d.ParseFromString(Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x40, n, 0xA2, 0x06, 0x01, 't'})));
    EXPECT_FALSE(d.has_debug_hm());
    // The getter returns the declared default and gives no hint that a number was received. Only
    // the unknown field set shows it.
    EXPECT_EQ(d.debug_hm(), DEBUG_VS_HM_NONE);
    const UnknownFieldSet& unknown = d.GetReflection()->GetUnknownFields(d);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 8);
    EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(n));
    EXPECT_EQ(d.SerializeAsString(),
              Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't', 0x40, n}));
  }

  // A flags element with an unknown category leaves the object uninitialized.
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x02, 0x08, 0x10});
  DebugVirtualService d;
  EXPECT_FALSE(d.ParseFromString(wire));
  // The same object can be reused after the failed parse because parsing from a string clears it
  // first; otherwise flags would hold two elements below.
  ASSERT_TRUE(d.ParsePartialFromString(wire));
  ASSERT_EQ(d.flags_size(), 1);
  // The element itself is kept, and the number 16 stays in the element's own unknown fields, not
  // in those of the outer object. That is why the bytes come back in the same order.
  EXPECT_FALSE(d.flags(0).has_flag());
  EXPECT_EQ(d.SerializePartialAsString(), wire);
}

// IsInitialized descends into sub-messages and list elements. Each incomplete element is completed
// or removed before the next is added, so a single cause stands behind each false result.
TEST(DebugVirtualServiceRecord, InitializationFollowsTheNestedRequiredFields) {
  DebugVirtualService d;
  d.set_uuid("virtualservice-1");
  d.set_name("vs-1");
  // An empty capture_params and an empty string in se_uuids are both acceptable: the check asks
  // whether required fields are set, not whether values make sense.
  d.mutable_capture_params();
  d.mutable_se_params()->add_se_uuids("");
  EXPECT_TRUE(d.IsInitialized());

  d.mutable_debug_ip()->add_addrs()->set_addr("10.0.0.1");  // no type
  EXPECT_FALSE(d.IsInitialized());
  d.mutable_debug_ip()->mutable_addrs(0)->set_type(V4);
  EXPECT_TRUE(d.IsInitialized());
  d.mutable_debug_ip()->add_ranges()->mutable_begin()->set_addr("10.0.0.2");
  EXPECT_FALSE(d.IsInitialized());
  // The incomplete range has to go first, or it would hide whether the prefix alone makes the
  // object incomplete.
  d.mutable_debug_ip()->clear_ranges();
  d.mutable_debug_ip()->add_prefixes()->set_mask(8);
  EXPECT_FALSE(d.IsInitialized());
  d.mutable_debug_ip()->clear_prefixes();
  // Adding an element without setting its flag is enough to make the whole object unserializable
  // by the non-partial calls.
  d.add_flags();
  EXPECT_FALSE(d.IsInitialized());
  d.mutable_flags(0)->set_flag(DEBUG_VS_WAF);
  EXPECT_TRUE(d.IsInitialized());
  d.clear_name();
  EXPECT_FALSE(d.IsInitialized());
  EXPECT_THAT(d.InitializationErrorString(), ::testing::HasSubstr("name"));
}

// MergeFrom appends repeated fields, so the duplicate DEBUG_VS_TCP_PKT is kept and the count is 1
// + 2 = 3. Callers that want a set of flags have to remove duplicates themselves.
TEST(DebugVirtualServiceRecord, MergeAppendsFlagsAndMergesSubMessages) {
  DebugVirtualService to, from;
  to.add_flags()->set_flag(DEBUG_VS_TCP_PKT);
  to.mutable_capture_params()->set_pkt_size(10);
  from.add_flags()->set_flag(DEBUG_VS_TCP_PKT);
  from.add_flags()->set_flag(DEBUG_VS_UDP);
  from.mutable_capture_params()->set_duration(5);
  to.MergeFrom(from);
  ASSERT_EQ(to.flags_size(), 3);
  EXPECT_EQ(to.flags(1).flag(), DEBUG_VS_TCP_PKT);
  EXPECT_EQ(to.flags(2).flag(), DEBUG_VS_UDP);
  // from reads 128 for pkt_size but never set it, so the merge leaves the 10 in place. Just the
  // fields present in from are copied.
  EXPECT_EQ(to.capture_params().pkt_size(), 10u);
  EXPECT_EQ(to.capture_params().duration(), 5u);
}

// Covers the smallest complete record, a reset, and then a record with each kind of field filled
// in. Unlike in the virtual service record, name is not required here and has a default of its
// own.
TEST(DebugServiceEngineRecord, DefaultsAndWireForm) {
  DebugServiceEngine se;
  EXPECT_EQ(se.name(), "VM name unknown");
  EXPECT_FALSE(se.IsInitialized());
  se.set_uuid("s");
  EXPECT_TRUE(se.IsInitialized());
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x01, 's'}));

  se.mutable_fault();  // an empty fault record is written as field 6 of length 0
  EXPECT_TRUE(se.IsInitialized());
  EXPECT_EQ(se.SerializeAsString(), Bytes({0x0A, 0x01, 's', 0x32, 0x00}));

  se.set_name("other");
  se.Clear();
  EXPECT_EQ(se.name(), "VM name unknown");
  EXPECT_FALSE(se.has_name());
  EXPECT_FALSE(se.has_fault());

  // Number order; the list elements in list order; tenant_uuid last with tag A2 06.
  se.set_tenant_uuid("t");
  se.mutable_capture_params()->set_num_pkts(1);
  // Creating the sub-message without filling it is enough to mark it present; it shows up in the
  // output as 3A 00.
  se.mutable_debug_ip();
  se.mutable_fault()->set_se_mbuf_cl_sanity(true);
  auto* cpu = se.add_cpu_shares();
  cpu->set_cpu(1);
  // A negative int32 is sign-extended to 64 bits and takes ten varint bytes. With the key and the
  // two bytes for cpu, the element is 13 bytes long, the 0x0D in the expected output.
  cpu->set_shares(-1);
  se.add_flags()->set_flag(DEBUG_ND);
  se.add_flags()->set_flag(DEBUG_ALL);
  auto* agent = se.add_seagent_debug();
  agent->set_sub_module(SE_AGENT_DEBUG);
  agent->set_trace_level(TRACE_LEVEL_DEBUG);
  agent->set_log_level(LOG_LEVEL_ERROR);
  se.set_name("n");
  se.set_uuid("u");
  ASSERT_TRUE(se.IsInitialized());
  // The agent element 1A 06 holds fields 3, 4 and 5 with the values 4, 2 and 3. The two flags
  // follow as 0x1A (26) and 0x33 (51), each in an element of its own, because the list is one of
  // messages and not of packed numbers.
  EXPECT_EQ(se.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x06, 0x18, 0x04, 0x20, 0x02, 0x28, 0x03, 0x22, 0x02,
                   0x08, 0x1A, 0x22, 0x02, 0x08, 0x33, 0x2A, 0x0D, 0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x32, 0x02, 0x38, 0x01, 0x3A, 0x00, 0x42, 0x02, 0x18, 0x01, 0xA2,
                   0x06, 0x01, 't'}));
}

TEST(DebugServiceEngineRecord, IncompleteElementsAndUnknownNumbers) {
  DebugServiceEngine se;
  se.set_uuid("s");
  auto* agent = se.add_seagent_debug();
  agent->set_sub_module(SE_AGENT_DEBUG);
  agent->set_trace_level(TRACE_LEVEL_ERROR);
  EXPECT_FALSE(se.IsInitialized());  // no log_level
  agent->set_log_level(LOG_LEVEL_INFO);
  EXPECT_TRUE(se.IsInitialized());
  se.add_cpu_shares()->set_cpu(0);
  EXPECT_FALSE(se.IsInitialized());  // no shares
  // An explicit 0 satisfies a required field, since presence counts and not the value.
  se.mutable_cpu_shares(0)->set_shares(0);
  EXPECT_TRUE(se.IsInitialized());
  se.mutable_debug_ip()->add_addrs();
  EXPECT_FALSE(se.IsInitialized());

  struct Case {
    const char* what;
    // A reference to a default instance, which lives as long as the program. It must not be
    // modified, so the loop creates a fresh message from it with New().
    const google::protobuf::Message& prototype;
    std::string wire;
    int unknown_number;
  };
  // In the agent rows the keys 0x18, 0x20 and 0x28 are fields 3, 4 and 5. One of them carries an
  // undeclared number and the other two carry a valid 0, so exactly one unknown field is expected.
  const Case cases[] = {
      {"flag 30 is no SE dataplane category", DebugSeDataplane::default_instance(), Bytes({0x08, 30}), 1},
      {"6 is no controller debug module", DebugSeAgent::default_instance(),
       Bytes({0x18, 0x06, 0x20, 0x00, 0x28, 0x00}), 3},
      {"trace level 4", DebugSeAgent::default_instance(), Bytes({0x18, 0x00, 0x20, 0x04, 0x28, 0x00}), 4},
      {"log level 9", DebugSeAgent::default_instance(), Bytes({0x18, 0x00, 0x20, 0x00, 0x28, 0x09}), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
    ASSERT_TRUE(m->ParsePartialFromString(c.wire));
    EXPECT_FALSE(m->IsInitialized());
    const UnknownFieldSet& unknown = m->GetReflection()->GetUnknownFields(*m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.unknown_number);
    // Reflection lets one loop body serve both message types. The field is absent although its
    // number was on the wire, which is what leaves the required field missing.
    EXPECT_FALSE(m->GetReflection()->HasField(*m, m->GetDescriptor()->FindFieldByNumber(c.unknown_number)));
  }
}

}  // namespace
