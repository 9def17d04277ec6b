// Statistics records that service engines report for a virtual service
// (l4_runtime.proto, l7_runtime.proto) and the table of established
// connections (connections.proto): declaration order, required counters,
// wire forms, unknown enum numbers and the options that API layers read.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common.pb.h"
#include "connections.pb.h"
#include "l4_runtime.pb.h"
#include "l7_runtime.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// The result keeps declaration order and is not sorted, so a comparison with an ascending list
// also checks that the fields are declared in that order. A repeated field has a label of its own
// and appears in neither the required nor the optional list.
std::vector<int> Numbers(const Descriptor* d, FieldDescriptor::Label label) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->label() == label) out.push_back(d->field(i)->number());
  return out;
}

// Sets every required scalar counter of `m` to 0 through reflection.
void SetRequiredCountersToZero(Message* m) {
  // Works through descriptors, so one helper serves the UDP, DoS, L7 and MiscStats records
  // although their generated classes share only the Message base.
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Proto2 tracks presence apart from value, so writing 0 is enough to satisfy IsInitialized().
    // Optional fields are left unset, which keeps the serialized form down to the required
    // counters.
    if (!f->is_required()) continue;
    // The type must be tested first because a reflection setter aborts when it does not match the
    // field's C++ type. A required field of another type, such as a string or a message, stays
    // unset and the record stays uninitialized.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64) r->SetUInt64(m, f, 0);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) r->SetUInt32(m, f, 0);
  }
}

// ---- file headers ---------------------------------------------------------------------

TEST(VsStatisticsSchemas, FileHeadersAndDeclarationOrder) {
  const FileDescriptor* l4 = File("l4_runtime.proto");
  // ASSERT rather than EXPECT, because the next lines dereference the pointer and a missing file
  // would crash the whole test binary.
  ASSERT_NE(l4, nullptr);
  EXPECT_EQ(l4->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(l4->package(), "");
  // The count is asserted before the indexed reads, since dependency(i) must not be called with an
  // index out of range.
  ASSERT_EQ(l4->dependency_count(), 2);
  EXPECT_EQ(l4->dependency(0)->name(), "common.proto");
  EXPECT_EQ(l4->dependency(1)->name(), "options.proto");
  // Checks that the option is absent, not that it is false; an explicit false in the file would
  // fail here too.
  EXPECT_FALSE(l4->options().has_cc_generic_services());
  EXPECT_EQ(l4->service_count(), 0);
  const std::vector<std::string> l4_messages = {
      "SyncacheStats",    "ConnectionStats",   "ConnectionDropStats",
      "PacketDropStats",  "RxStats",           "TxStats",
      "RetransmitStats",  "SackStats",         "EcnStats",
      "TimeoutStats",     "MiscStats",         "TcpDnsStats",
      "TcpSipStats",      "TcpStatRuntime",    "CloneServerStats",
      "TrafficCloneRuntime", "TcpStatFilter",  "UdpStatRuntime",
      "UdpStatFilter",    "CpsDoserEntry",     "CpsDoserStats",
      "VsDosStatRuntime", "UserDefinedCounter", "UserDefinedRaviZevizoCounters"};
  // Has to stop the test on a mismatch, as the loop below indexes l4_messages by the descriptor's
  // count. The cast avoids comparing signed with unsigned.
  ASSERT_EQ(l4->message_type_count(), static_cast<int>(l4_messages.size()));
  for (int i = 0; i < l4->message_type_count(); ++i) EXPECT_EQ(l4->message_type(i)->name(), l4_messages[i]) << i;
  ASSERT_EQ(l4->enum_type_count(), 1);
  EXPECT_EQ(l4->enum_type(0)->name(), "UserDefinedCounterType");

  const FileDescriptor* l7 = File("l7_runtime.proto");
  ASSERT_NE(l7, nullptr);
  ASSERT_EQ(l7->dependency_count(), 1);
  EXPECT_EQ(l7->dependency(0)->name(), "options.proto");
  ASSERT_EQ(l7->message_type_count(), 3);
  EXPECT_EQ(l7->message_type(0)->name(), "L7VirtualServiceStatsRuntime");
  EXPECT_EQ(l7->message_type(1)->name(), "VirtualServiceAuthServerStats");
  EXPECT_EQ(l7->message_type(2)->name(), "VirtualServiceAuthStats");
  EXPECT_EQ(l7->enum_type_count(), 0);

  const FileDescriptor* conns = File("connections.proto");
  ASSERT_NE(conns, nullptr);
  ASSERT_EQ(conns->dependency_count(), 2);
  EXPECT_EQ(conns->dependency(0)->name(), "common.proto");
  EXPECT_EQ(conns->dependency(1)->name(), "options.proto");
  ASSERT_EQ(conns->message_type_count(), 2);
  EXPECT_EQ(conns->message_type(0)->name(), "established_connections");
  EXPECT_EQ(conns->message_type(1)->name(), "ConnectionTable");
  EXPECT_EQ(conns->enum_type_count(), 0);

  // None of the three files declares a field default.
  for (const FileDescriptor* f : {l4, l7, conns})
    for (int m = 0; m < f->message_type_count(); ++m)
      for (int i = 0; i < f->message_type(m)->field_count(); ++i)
        EXPECT_FALSE(f->message_type(m)->field(i)->has_default_value()) << f->message_type(m)->field(i)->full_name();
}

// ---- TCP counters ---------------------------------------------------------------------

TEST(TcpStatistics, RequiredCountersPerRecord) {
  // An empty `required` list is a real expectation, while an empty `optional` list means that the
  // optional fields are not compared.
  struct Case {
    const Descriptor* d;
    std::vector<int> required;
    std::vector<int> optional;
  };
  // The two ranges together leave out number 7, which TxStats does not declare.
  // WireFormKeysAndUnknownNumbers relies on the same gap to produce an unknown field.
  std::vector<int> tx = Range(1, 6);
  for (int n : Range(8, 13)) tx.push_back(n);
  const Case cases[] = {
      {SyncacheStats::descriptor(), Range(2, 16), {}},
      {ConnectionStats::descriptor(), Range(1, 4), {}},
      {ConnectionDropStats::descriptor(), Range(1, 9), {}},
      {PacketDropStats::descriptor(), Range(1, 8), {}},
      {RxStats::descriptor(), Range(1, 11), {}},
      {TxStats::descriptor(), tx, {}},
      {RetransmitStats::descriptor(), Range(1, 7), {}},
      {SackStats::descriptor(), Range(1, 6), {}},
      {EcnStats::descriptor(), Range(1, 5), {}},
      {TimeoutStats::descriptor(), Range(1, 3), {}},
      {MiscStats::descriptor(), Range(1, 23), Range(24, 26)},
      {TcpDnsStats::descriptor(), {}, {}},
      {TcpSipStats::descriptor(), {}, Range(1, 30)},
      {UdpStatRuntime::descriptor(), Range(3, 26), {}},
      {VsDosStatRuntime::descriptor(), Range(3, 13), {}},
      {L7VirtualServiceStatsRuntime::descriptor(), Range(1, 8), Range(9, 44)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->name());
    // Vector equality covers missing, extra and reordered numbers at once. It also fails when a
    // required field turns optional, because the number then drops out of this list.
    EXPECT_EQ(Numbers(c.d, FieldDescriptor::LABEL_REQUIRED), c.required);
    // Skipped for an empty list, so records such as UdpStatRuntime, which has 81 fields but lists
    // only 3 to 26, need not spell out the rest.
    if (!c.optional.empty()) EXPECT_EQ(Numbers(c.d, FieldDescriptor::LABEL_OPTIONAL), c.optional);
  }
  // The gaps of the DNS counters are not declared.
  for (int n : {12, 30, 37, 49, 51, 60, 67, 79, 85}) EXPECT_EQ(TcpDnsStats::descriptor()->FindFieldByNumber(n), nullptr) << n;
  // Complements the gap list: a counter added at a number not named there still changes the total.
  EXPECT_EQ(TcpDnsStats::descriptor()->field_count(), 29);
}

TEST(TcpStatistics, RuntimeInitializationFollowsItsCounterRecords) {
  TcpStatRuntime rt;
  // IsInitialized() descends only into submessages that are present. The counter records have
  // required fields, but none of them exists yet, so the empty runtime passes.
  EXPECT_TRUE(rt.IsInitialized());
  EXPECT_EQ(rt.SerializeAsString(), "");
  // The plain getter hands out the shared default instance when the record is absent. It reads as
  // 0 and does not create the record, which the next line confirms.
  EXPECT_EQ(rt.rx_stats().total_packets_received(), 0u);
  EXPECT_FALSE(rt.has_rx_stats());

  // Fields 1 to 22 of misc_stats are not enough: conn_with_high_rtt is required too.
  MiscStats* misc = rt.mutable_misc_stats();
  // Sets 1 to 23 and then takes one away, so the failure that follows can only come from
  // conn_with_high_rtt.
  SetRequiredCountersToZero(misc);
  misc->clear_conn_with_high_rtt();
  EXPECT_FALSE(rt.IsInitialized());
  misc->set_conn_with_high_rtt(0);
  EXPECT_TRUE(rt.IsInitialized());

  // DNS and SIP counters have no required field; an empty connection record has.
  rt.mutable_dns_stats();
  // Calling the mutable accessor is enough to make a record present, even if nothing is written to
  // it.
  rt.mutable_sip_stats();
  EXPECT_TRUE(rt.IsInitialized());
  rt.mutable_connection_stats();
  EXPECT_FALSE(rt.IsInitialized());
  // The message names the path from the outer record down to the missing field, so the parent's
  // field name is part of the expected text.
  EXPECT_THAT(rt.InitializationErrorString(), testing::HasSubstr("connection_stats.connections_initiated"));

  TcpStatRuntime parsed;
  // ParseFromString decodes the bytes and then checks required fields, so it returns false for
  // well-formed but incomplete data. The partial variants skip that check and are needed on both
  // the writing and the reading side here.
  EXPECT_FALSE(parsed.ParseFromString(rt.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParsePartialFromString(rt.SerializePartialAsString()));
  EXPECT_TRUE(parsed.has_connection_stats());
}

TEST(TcpStatistics, WireFormKeysAndUnknownNumbers) {
  // A TxStats that carries a field 7 keeps it and writes it back.
  TxStats tx;
  // 0x08 is field 1 as a varint (1 << 3) and 0x38 is field 7 (7 << 3 = 56). The partial parse is
  // needed because the other required counters are missing.
  ASSERT_TRUE(tx.ParsePartialFromString(Bytes({0x08, 0x01, 0x38, 0x05})));
  EXPECT_EQ(tx.total_packets_sent(), 1u);
  ASSERT_EQ(tx.GetReflection()->GetUnknownFields(tx).field_count(), 1);
  EXPECT_EQ(tx.GetReflection()->GetUnknownFields(tx).field(0).number(), 7);
  EXPECT_EQ(tx.SerializePartialAsString(), Bytes({0x08, 0x01, 0x38, 0x05}));

  // Field 16 of SyncacheStats and fields 16 to 26 of MiscStats take two-byte keys.
  SyncacheStats sc;
  sc.set_bucket_overflow(1);
  sc.set_cache_overflow(2);
  // The key is the field number shifted left by three. Field 15 gives 120, which fits one byte as
  // 0x78; field 16 gives 128, which needs a second varint byte: 0x80 0x01.
  EXPECT_EQ(sc.SerializePartialAsString(), Bytes({0x78, 0x01, 0x80, 0x01, 0x02}));
  MiscStats misc;
  misc.set_mirrored_connections_on_standby(3);
  // Field 26 gives the key 26 << 3 = 208, written as 0xD0 0x01.
  EXPECT_EQ(misc.SerializePartialAsString(), Bytes({0xD0, 0x01, 0x03}));

  // A zero counter that was set is written; the largest counter takes ten bytes.
  TcpDnsStats dns;
  dns.set_responses(0);
  // The key bytes 0xA0 0x05 decode to 32 + 5 * 128 = 672, and 672 / 8 is field 84. The trailing
  // 0x00 is the value, kept because the field was set.
  EXPECT_EQ(dns.SerializeAsString(), Bytes({0xA0, 0x05, 0x00}));
  dns.set_query_a(18446744073709551615ULL);
  TcpDnsStats back;
  ASSERT_TRUE(back.ParseFromString(dns.SerializeAsString()));
  EXPECT_EQ(back.query_a(), 18446744073709551615ULL);
  // A varint carries seven bits per byte, so 64 bits need ten. Added to that are the two-byte key
  // of query_a and the three bytes of `responses` checked above.
  EXPECT_EQ(dns.SerializeAsString().size(), 2u + 10u + 3u);
  // Field 20 lies in a gap of the DNS counters.
  ASSERT_TRUE(back.ParseFromString(Bytes({0xA0, 0x01, 0x09})));
  // 0xA0 0x01 decodes to 160, and 160 / 8 is 20. ParseFromString clears the message first, so the
  // counters read before are gone and this is the sole entry.
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field(0).number(), 20);
  EXPECT_EQ(back.SerializeAsString(), Bytes({0xA0, 0x01, 0x09}));
}

TEST(TcpStatistics, MergeReplacesCounters) {
  TcpStatRuntime target, source;
  target.mutable_rx_stats()->set_total_packets_received(7);
  target.mutable_rx_stats()->set_ack_packets_received(3);
  source.mutable_rx_stats()->set_total_packets_received(5);
  // Merging goes field by field inside rx_stats. A scalar set in the source overwrites the target,
  // so 7 and 5 give 5 and not 12; the ack counter is unset in the source and keeps its 3. Summing
  // has to be done by the caller.
  target.MergeFrom(source);
  EXPECT_EQ(target.rx_stats().total_packets_received(), 5u);
  EXPECT_EQ(target.rx_stats().ack_packets_received(), 3u);
}

TEST(StatisticsFilters, ConnectionTypeDefaultsAndUnknownNumbers) {
  TcpStatFilter tcp;
  UdpStatFilter udp_filter;
  // The two filters are unrelated generated classes, so the checks run through Message and
  // reflection.
  for (Message* filter : std::vector<Message*>{&tcp, &udp_filter}) {
    SCOPED_TRACE(filter->GetDescriptor()->name());
    const FieldDescriptor* type = Field(filter->GetDescriptor(), "type");
    ASSERT_NE(type, nullptr);
    // The full name equals the bare name because the enum is declared without a package.
    EXPECT_EQ(type->enum_type()->full_name(), "ConnectionType");
    // An unset enum field with no declared default reads the first value of its enum.
    EXPECT_EQ(filter->GetReflection()->GetEnumValue(*filter, type), BOTH);
    // type 3 is not a ConnectionType: it stays unknown and the field reads BOTH.
    ASSERT_TRUE(filter->ParseFromString(Bytes({0x08, 0x03, 0x10, 0x50})));
    // A proto2 parser does not store a number the enum lacks; it moves it to the unknown fields.
    // Parsing still succeeds, so a reader has to look at presence to tell this case from a real
    // BOTH.
    EXPECT_FALSE(filter->GetReflection()->HasField(*filter, type));
    EXPECT_EQ(filter->GetReflection()->GetEnumValue(*filter, type), BOTH);
    // Known fields are written first and unknown ones follow, so the type entry moves behind field
    // 2. The bytes are kept but their order differs from the input.
    EXPECT_EQ(filter->SerializeAsString(), Bytes({0x10, 0x50, 0x08, 0x03}));
    ASSERT_TRUE(filter->ParseFromString(Bytes({0x08, 0x02})));
    EXPECT_TRUE(filter->GetReflection()->HasField(*filter, type));
    EXPECT_EQ(filter->GetReflection()->GetEnumValue(*filter, type), BACKEND);
  }
  UdpStatFilter udp;
  udp.set_type(BOTH);
  // Explicitly setting the default still marks the field present, so two bytes go out where an
  // untouched filter would write none.
  EXPECT_EQ(udp.SerializeAsString(), Bytes({0x08, 0x00}));
}

TEST(TcpStatistics, Options) {
  const Descriptor* rt = TcpStatRuntime::descriptor();
  for (int n = 3; n <= 15; ++n) {
    const FieldDescriptor* f = rt->FindFieldByNumber(n);
    ASSERT_NE(f, nullptr) << n;
    // Presence is checked apart from the value, because GetExtension returns a default for an
    // option that was never set.
    EXPECT_TRUE(f->options().HasExtension(aggregate)) << f->name();
    EXPECT_EQ(f->options().GetExtension(aggregate), AGGREGATE_TYPE_ALL) << f->name();
  }
  EXPECT_FALSE(Opts(rt, "se_uuid").HasExtension(aggregate));
  EXPECT_EQ(Opts(rt, "dns_stats").GetExtension(introduced_in), "17.1.1");
  EXPECT_EQ(Opts(rt, "sip_stats").GetExtension(introduced_in), "17.2.10, 18.1.3");
  EXPECT_EQ(Opts(rt, "sip_stats").GetExtension(f_description), "SIP over TCP stats");
  EXPECT_FALSE(Opts(rt, "misc_stats").HasExtension(introduced_in));

  const Descriptor* misc = MiscStats::descriptor();
  EXPECT_EQ(Opts(misc, "conn_with_high_rtt").GetExtension(introduced_in), "17.1.6,17.2.2");
  EXPECT_EQ(Opts(misc, "tcp_timestamp_option_missing").GetExtension(introduced_in), "17.1.9,17.2.3");
  EXPECT_EQ(Opts(misc, "mirror_conn_list_on_active").GetExtension(f_description),
            "Candidates for Connection mirroring on Active");
  EXPECT_EQ(Opts(misc, "mirrored_connections_on_standby").GetExtension(f_description),
            "Mirrored Connections on Standby");
  EXPECT_EQ(Opts(TcpDnsStats::descriptor(), "dns_policy_drops").GetExtension(introduced_in), "17.2.2");

  // Every SIP-over-TCP counter carries its help text and release.
  const Descriptor* sip = TcpSipStats::descriptor();
  for (int i = 0; i < sip->field_count(); ++i) {
    EXPECT_TRUE(sip->field(i)->options().HasExtension(f_description)) << sip->field(i)->name();
    // Needs no separate presence check: a missing release reads as an empty string, which matches
    // neither of the two expected texts. Field 30 is the one counter with the later releases.
    EXPECT_EQ(sip->field(i)->options().GetExtension(introduced_in),
              sip->field(i)->number() == 30 ? "17.2.13, 18.1.5" : "17.2.10, 18.1.3")
        << sip->field(i)->name();
  }
  EXPECT_EQ(Opts(sip, "tcps_sip_request_acks").GetExtension(f_description), "SIP over TCP acknowledgments");
  EXPECT_EQ(Opts(sip, "tcps_sip_request_others").GetExtension(f_description), "SIP over TCP others miscellaneous");
  EXPECT_EQ(Opts(sip, "tcps_sip_active_callids").GetExtension(f_description),
            "SIP over TCP active call ids or transactions at a time");
  EXPECT_EQ(Opts(sip, "tcps_sip_log_depth_hits").GetExtension(f_description),
            "Number of times the configured SIP log depth is reached.");
}

// ---- UDP counters ---------------------------------------------------------------------

TEST(UdpStatistics, RequiredCountersAndPartialParse) {
  UdpStatRuntime udp;
  // Unlike TcpStatRuntime, this record holds required counters directly, so an empty one is
  // already incomplete.
  EXPECT_FALSE(udp.IsInitialized());
  EXPECT_EQ(udp.SerializePartialAsString(), "");
  SetRequiredCountersToZero(&udp);
  EXPECT_TRUE(udp.IsInitialized());

  // Removes a single required counter from an otherwise complete record, so the strict parse below
  // fails for that reason alone.
  udp.clear_udps_port_unreach_pkts();
  const std::string wire = udp.SerializePartialAsString();
  UdpStatRuntime parsed;
  EXPECT_FALSE(parsed.ParseFromString(wire));
  ASSERT_TRUE(parsed.ParsePartialFromString(wire));
  EXPECT_FALSE(parsed.IsInitialized());
  EXPECT_FALSE(parsed.has_udps_port_unreach_pkts());
  // The counter was sent as 0 and is still reported as present, which lets a reader tell a zero
  // from a missing counter.
  EXPECT_TRUE(parsed.has_udps_ipackets());
  udp.Clear();
  EXPECT_FALSE(udp.IsInitialized());

  UdpStatRuntime target, source;
  target.set_udps_rxpkts(25);
  source.set_udps_rxpkts(10);
  target.MergeFrom(source);
  EXPECT_EQ(target.udps_rxpkts(), 10u);
}

TEST(UdpStatistics, Options) {
  const Descriptor* d = UdpStatRuntime::descriptor();
  ASSERT_EQ(d->field_count(), 81);
  // Numbers run from 1 to 81 without a gap. The two loops below depend on this, as they use the
  // result of FindFieldByNumber without a null check.
  for (int i = 0; i < d->field_count(); ++i) EXPECT_EQ(d->field(i)->number(), i + 1);
  for (int n = 55; n <= 81; ++n) EXPECT_TRUE(d->FindFieldByNumber(n)->options().HasExtension(f_description)) << n;
  // The counterpart of the loop above: adding help text to one of the older counters fails here
  // and means moving the boundary between 54 and 55.
  for (int n = 1; n <= 54; ++n) EXPECT_FALSE(d->FindFieldByNumber(n)->options().HasExtension(f_description)) << n;
  struct Case {
    const char* field;
    const char* release;
  };
  const Case releases[] = {
      {"udps_dns_invalid_edns_option", "17.1.1"}, {"udps_dns_query_cname", "17.1.1"},
      {"udps_dns_policy_drops", "17.2.2"},        {"udps_sip_request_invites", "17.2.8, 18.1.3"},
      {"udps_sip_callid_migrates", "17.2.8, 18.1.3"}, {"udps_sip_malloc_failures", "17.2.10, 18.1.3"},
      {"udps_sip_total_drops", "17.2.10, 18.1.3"}, {"udps_sip_log_depth_hits", "17.2.13, 18.1.5"},
  };
  // The release is compared as the exact option text, so spacing after the comma matters; other
  // records in these schemas write the same kind of list without the space.
  for (const Case& c : releases) EXPECT_EQ(Opts(d, c.field).GetExtension(introduced_in), c.release) << c.field;
  EXPECT_FALSE(Opts(d, "udps_dns_query_mx").HasExtension(introduced_in));
  EXPECT_EQ(Opts(d, "udps_sip_request_others").GetExtension(f_description), "SIP over UDP miscellaneous");
  EXPECT_EQ(Opts(d, "udps_sip_active_callids").GetExtension(f_description),
            "SIP over UDP call ids or transactions at a time");
  EXPECT_EQ(Opts(d, "udps_sip_drops").GetExtension(f_description), "SIP over UDP drops");
}

// ---- DoS counters ---------------------------------------------------------------------

TEST(DosStatistics, DeclarationOrderDiffersFromWireOrder) {
  const std::vector<int> declared = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 26, 31,
                                     43, 44, 25, 14, 15, 16, 20, 39, 40, 30, 41, 42, 37, 38, 35,
                                     36, 27, 28, 29, 32, 33, 34, 45, 46, 47, 48, 49, 50};
  const Descriptor* d = VsDosStatRuntime::descriptor();
  // The 43 entries skip 17 to 19 and 21 to 24, so neither the index nor the count can be derived
  // from the highest number, 50.
  ASSERT_EQ(d->field_count(), static_cast<int>(declared.size()));
  for (int i = 0; i < d->field_count(); ++i) EXPECT_EQ(d->field(i)->number(), declared[i]) << i;
  // The 64-bit counters.
  std::set<std::string> wide;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->type() == FieldDescriptor::TYPE_UINT64) wide.insert(d->field(i)->name());
  // A set makes the check independent of declaration order, and equality catches a counter widened
  // to 64 bits as well as one narrowed. The extra parentheses keep the preprocessor from splitting
  // the braced list at its commas.
  EXPECT_EQ(wide, (std::set<std::string>{"num_untracked_cps_dosers", "dos_rx_bytes", "dos_req", "dos_conn",
                                          "policy_drops", "policy_drop_pkts", "policy_drop_bytes",
                                          "conn_rl_action_drops", "conn_rl_action_resets",
                                          "conn_ip_rl_action_drops", "conn_ip_rl_action_resets"}));
  EXPECT_EQ(Opts(d, "dos_req_hdr_rl_drop").GetExtension(introduced_in), "17.1.1");
  EXPECT_EQ(Opts(d, "dos_req_custom_rl_drop").GetExtension(introduced_in), "17.2.13,18.1.3");

  VsDosStatRuntime dos;
  dos.set_dos_conn_rl_drop(1);
  dos.set_dos_conn_ip_rl_drop(2);
  dos.mutable_cps_likely_doser_stats();
  // 0x72 is field 14 with a length, here an empty message. 0xC8 0x01 is 200, field 25, with value
  // 2; 0xD8 0x02 is 344, field 43, with value 1. They are declared as 43, 25, 14, so the output
  // follows the numbers.
  EXPECT_EQ(dos.SerializePartialAsString(), Bytes({0x72, 0x00, 0xC8, 0x01, 0x02, 0xD8, 0x02, 0x01}));
}

TEST(DosStatistics, InitializationReachesIntoTheDoserLists) {
  VsDosStatRuntime dos;
  EXPECT_FALSE(dos.IsInitialized());
  EXPECT_EQ(dos.SerializePartialAsString(), "");
  // Reading through two absent levels is allowed and yields an empty list; the next line shows
  // that it leaves the record absent.
  EXPECT_EQ(dos.cps_likely_doser_stats().cps_doser_entry_size(), 0);
  EXPECT_FALSE(dos.has_cps_likely_doser_stats());
  SetRequiredCountersToZero(&dos);
  EXPECT_TRUE(dos.IsInitialized());

  CpsDoserEntry* entry = dos.mutable_cps_vlikely_doser_stats()->add_cps_doser_entry();
  EXPECT_TRUE(dos.IsInitialized());  // no ip at all
  entry->mutable_ip()->set_addr("10.0.0.1");
  // The check walks from the runtime through the doser list and its entry to the address. An
  // address without its type therefore makes the whole runtime incomplete, though every counter is
  // set.
  EXPECT_FALSE(dos.IsInitialized());
  entry->mutable_ip()->set_type(V4);
  EXPECT_TRUE(dos.IsInitialized());

  // A 32-bit counter keeps the low 32 bits of a wider varint.
  VsDosStatRuntime wide;
  // 0x18 is field 3. The varint holds 1 in its lowest group and 0x10 shifted left by 28, which is
  // 2^32 + 1; truncation to 32 bits leaves 1, and the parse reports no error.
  ASSERT_TRUE(wide.ParsePartialFromString(Bytes({0x18, 0x81, 0x80, 0x80, 0x80, 0x10})));
  EXPECT_EQ(wide.syn_flood(), 1u);

  // Merging appends the entries of the source behind those of the target.
  VsDosStatRuntime target, source;
  target.mutable_cps_likely_doser_stats()->add_cps_doser_entry()->set_hits(3);
  source.mutable_cps_likely_doser_stats()->set_num_cps_dosers(2);
  source.mutable_cps_likely_doser_stats()->add_cps_doser_entry()->set_hits(1);
  source.mutable_cps_likely_doser_stats()->add_cps_doser_entry()->set_hits(2);
  // The target's entry with 3 hits stays first, followed by the source's entries with 1 and 2.
  // num_cps_dosers is a plain scalar and is replaced, so it reads 2 while the merged list holds
  // three entries.
  target.MergeFrom(source);
  ASSERT_EQ(target.cps_likely_doser_stats().cps_doser_entry_size(), 3);
  EXPECT_EQ(target.cps_likely_doser_stats().cps_doser_entry(0).hits(), 3u);
  EXPECT_EQ(target.cps_likely_doser_stats().cps_doser_entry(2).hits(), 2u);
  EXPECT_EQ(target.cps_likely_doser_stats().num_cps_dosers(), 2u);
  target.Clear();
  EXPECT_FALSE(target.has_cps_likely_doser_stats());
}

// ---- traffic clone and RaviZevizo counters ----------------------------------------------

TEST(CloneAndUserCounters, EnumPresenceAndWireForms) {
  // Probes one number below the range and two above it, so both a new value and a removed one are
  // noticed.
  for (int n = -1; n <= 4; ++n) EXPECT_EQ(UserDefinedCounterType_IsValid(n), n >= 0 && n <= 2) << n;
  // value(2) selects by declaration index, not by enum number.
  EXPECT_EQ(UserDefinedCounterType_descriptor()->value(2)->name(), "USERDEFINED_COUNTER_TYPE_OTHER");

  UserDefinedCounter udc;
  EXPECT_EQ(udc.type(), USERDEFINED_COUNTER_TYPE_ABSOLUTE);
  EXPECT_EQ(udc.SerializeAsString(), "");
  udc.set_type(USERDEFINED_COUNTER_TYPE_ABSOLUTE);
  EXPECT_EQ(udc.SerializeAsString(), Bytes({0x18, 0x00}));

  ASSERT_TRUE(udc.ParseFromString(Bytes({0x18, 0x05})));
  EXPECT_FALSE(udc.has_type());
  EXPECT_EQ(udc.type(), USERDEFINED_COUNTER_TYPE_ABSOLUTE);
  // The rejected number 5 survives in the unknown fields and is written back, although type()
  // reads ABSOLUTE.
  EXPECT_EQ(udc.SerializeAsString(), Bytes({0x18, 0x05}));
  ASSERT_TRUE(udc.ParseFromString(Bytes({0x18, 0x02})));
  EXPECT_EQ(udc.type(), USERDEFINED_COUNTER_TYPE_OTHER);

  UserDefinedRaviZevizoCounters counters;
  counters.add_udc()->set_value(1);
  // The counter entry itself needs nothing; what is missing is node_obj_id, as the lines below
  // show.
  EXPECT_FALSE(counters.IsInitialized());
  counters.Clear();
  counters.set_node_obj_id("");
  // An empty string counts as set. It goes out as the key 0x12, field 2 with a length, and a
  // length of 0.
  EXPECT_TRUE(counters.IsInitialized());
  EXPECT_EQ(counters.SerializeAsString(), Bytes({0x12, 0x00}));

  TrafficCloneRuntime clone;
  CloneServerStats* srv = clone.add_clone_srvr_stats();
  EXPECT_TRUE(clone.IsInitialized());
  srv->mutable_ip()->set_addr("10.1.1.1");
  // The server entry was complete while it had no address. Creating one brings in the address's
  // required type, and the gap is reported at the outermost message.
  EXPECT_FALSE(clone.IsInitialized());
}

TEST(CloneAndUserCounters, Options) {
  const Descriptor* clone = TrafficCloneRuntime::descriptor();
  EXPECT_TRUE(Opts(clone, "clone_srvr_stats").HasExtension(aggregate));
  EXPECT_EQ(Opts(clone, "clone_srvr_stats").GetExtension(aggregate), AGGREGATE_TYPE_ALL);
  EXPECT_FALSE(Opts(clone, "se_uuid").HasExtension(aggregate));
  for (const Descriptor* d : {CloneServerStats::descriptor(), TrafficCloneRuntime::descriptor()})
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "17.1.1") << d->field(i)->full_name();
  for (const Descriptor* d : {UserDefinedCounter::descriptor(), UserDefinedRaviZevizoCounters::descriptor()})
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "17.1.5") << d->field(i)->full_name();
}

// ---- L7 counters ----------------------------------------------------------------------

TEST(L7Statistics, RequiredCountersAndKeys) {
  L7VirtualServiceStatsRuntime l7;
  EXPECT_FALSE(l7.IsInitialized());
  SetRequiredCountersToZero(&l7);
  EXPECT_TRUE(l7.IsInitialized());
  // The eight required counters, fields 1 to 8, each take a one-byte key in steps of 8 and a zero
  // value, 16 bytes in all.
  EXPECT_EQ(l7.SerializeAsString(), Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x28, 0, 0x30, 0, 0x38, 0, 0x40, 0}));

  L7VirtualServiceStatsRuntime keys;
  keys.set_rl_cip_drop_bad(0);
  // 0x80 0x01 is 128, field 16. The message is cleared between the cases so that each output holds
  // a single counter.
  EXPECT_EQ(keys.SerializePartialAsString(), Bytes({0x80, 0x01, 0x00}));
  keys.Clear();
  keys.set_vs_update_conn_close(0);
  // 0x80 0x02 is 256, field 32, the last counter before the HTTP/2 group.
  EXPECT_EQ(keys.SerializePartialAsString(), Bytes({0x80, 0x02, 0x00}));
  keys.Clear();
  keys.set_http2_miscellaneous_errors(1);
  // 0xE0 0x02 is 96 + 256 = 352, field 44, the highest number in this record.
  EXPECT_EQ(keys.SerializePartialAsString(), Bytes({0xE0, 0x02, 0x01}));
  L7VirtualServiceStatsRuntime parsed;
  EXPECT_FALSE(parsed.ParseFromString(keys.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParsePartialFromString(keys.SerializePartialAsString()));
  EXPECT_FALSE(parsed.IsInitialized());

  // Only the HTTP/2 counters carry a release.
  const Descriptor* d = L7VirtualServiceStatsRuntime::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const bool http2 = d->field(i)->number() >= 33;
    // Comparing presence with the flag checks both directions: a release missing from field 33
    // upward fails, and so does one added to a field below it.
    EXPECT_EQ(d->field(i)->options().HasExtension(introduced_in), http2) << d->field(i)->name();
    if (http2) EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "18.1.2");
  }
}

TEST(L7Statistics, AuthenticationCounters) {
  VirtualServiceAuthServerStats server;
  EXPECT_EQ(server.SerializeAsString(), "");
  server.set_alias("");
  EXPECT_EQ(server.SerializeAsString(), Bytes({0x0A, 0x00}));

  VirtualServiceAuthStats auth;
  auth.add_server_stats();
  auth.add_server_stats();
  EXPECT_TRUE(auth.IsInitialized());
  // 0x3A is field 7 with a length. Elements of a repeated field have no presence of their own, so
  // even empty ones are written, and the element count survives a round trip.
  EXPECT_EQ(auth.SerializeAsString(), Bytes({0x3A, 0x00, 0x3A, 0x00}));

  VirtualServiceAuthStats target, source;
  target.set_auth_counter(4);
  target.add_server_stats()->set_alias("a");
  source.set_auth_counter(1);
  source.add_server_stats()->set_alias("a");
  // Repeated entries are appended without comparing their contents, so the alias "a" ends up in
  // the list twice. The scalar counter is replaced, 4 by 1.
  target.MergeFrom(source);
  EXPECT_EQ(target.auth_counter(), 1u);
  EXPECT_EQ(target.server_stats_size(), 2);
}

// ---- established connections ----------------------------------------------------------

TEST(EstablishedConnections, RequiredEndpointsAndWireForm) {
  established_connections c;
  EXPECT_EQ(c.type(), PROTOCOL_TYPE_TCP_PROXY);
  EXPECT_FALSE(c.IsInitialized());
  c.mutable_src_ip()->set_addr("10.0.0.1");
  c.mutable_src_ip()->set_type(V4);
  c.set_src_port(0);
  c.mutable_dest_ip()->set_addr("10.0.0.2");
  c.set_dest_port(0);
  // Incomplete although both ports are 0, since a port that was set to 0 counts as present.
  EXPECT_FALSE(c.IsInitialized());  // dest_ip lacks its type
  c.mutable_dest_ip()->set_type(V4);
  // Complete without a connection type, so the type is optional and an omitted one reads as
  // TCP_PROXY.
  EXPECT_TRUE(c.IsInitialized());

  // Fields go out in number order whatever order they were set in.
  established_connections order;
  order.set_type(PROTOCOL_TYPE_UDP_PROXY);
  order.set_dest_port(2);
  order.set_src_port(1);
  // The keys 0x10, 0x20 and 0x28 are fields 2, 4 and 5, while the setters ran in the order 5, 4,
  // 2.
  EXPECT_EQ(order.SerializePartialAsString(), Bytes({0x10, 0x01, 0x20, 0x02, 0x28, 0x03}));

  established_connections ports;
  ports.set_src_port(65535);
  // 65535 splits into the seven-bit groups 0x7F, 0x7F and 0x03; the first two carry the
  // continuation bit and become 0xFF.
  EXPECT_EQ(ports.SerializePartialAsString(), Bytes({0x10, 0xFF, 0xFF, 0x03}));
  ports.set_src_port(-1);
  const std::string minus_one =
      Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // A negative value is sign-extended to 64 bits before encoding, so -1 takes ten value bytes. The
  // schema puts no range on the port, and a caller that wants 0 to 65535 has to check it.
  EXPECT_EQ(ports.SerializePartialAsString(), minus_one);
  established_connections back;
  ASSERT_TRUE(back.ParsePartialFromString(minus_one));
  EXPECT_EQ(back.src_port(), -1);

  ASSERT_TRUE(back.ParsePartialFromString(Bytes({0x28, 0x04})));
  EXPECT_FALSE(back.has_type());
  EXPECT_EQ(back.type(), PROTOCOL_TYPE_TCP_PROXY);
  // The port read before is gone because parsing clears the message; only the unknown type 4 is
  // left and written back.
  EXPECT_EQ(back.SerializePartialAsString(), Bytes({0x28, 0x04}));
  ASSERT_TRUE(back.ParsePartialFromString(Bytes({0x28, 0x03})));
  EXPECT_EQ(back.type(), PROTOCOL_TYPE_UDP_PROXY);

  ConnectionTable table;
  EXPECT_TRUE(table.IsInitialized());
  EXPECT_EQ(table.SerializeAsString(), "");
  *table.add_conns() = c;
  table.add_conns()->set_src_port(7);
  // One incomplete connection makes the whole table incomplete, even though the first one is fully
  // set.
  EXPECT_FALSE(table.IsInitialized());
  ConnectionTable parsed;
  EXPECT_FALSE(parsed.ParseFromString(table.SerializePartialAsString()));
  ASSERT_TRUE(parsed.ParsePartialFromString(table.SerializePartialAsString()));
  // The partial parse keeps the incomplete connection as well, so its reader must check each entry
  // for missing fields.
  EXPECT_EQ(parsed.conns_size(), 2);
}

}  // namespace
