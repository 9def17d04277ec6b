// flowtable.proto: the flow dispatcher state of a service engine. The file
// frame and the declaration orders that differ from the number order, which
// fields are required and how a missing one travels up through the dumps,
// worked encodings, retained undeclared numbers and the option values.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "flowtable.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The numbers of the required fields, in declaration order.
std::vector<int> RequiredNumbers(const Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->is_required()) out.push_back(d->field(i)->number());
  return out;
}

// Sets every required scalar or string field of `m` to its zero value.
void SetRequiredScalarsToZero(Message* m) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!f->is_required()) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, ""); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, 0); break;
      default: break;  // nested messages are filled by the caller
    }
  }
}

IpAddr Addr(const std::string& text) {
  IpAddr a;
  a.set_addr(text);
  a.set_type(V4);
  return a;
}

DispatcherEntryRuntime CompleteEntry() {
  DispatcherEntryRuntime e;
  SetRequiredScalarsToZero(&e);
  *e.mutable_src_ip() = Addr("10.0.0.1");
  *e.mutable_dst_ip() = Addr("10.0.0.2");
  return e;
}

// ---- The file as a whole -----------------------------------------------------------------------

TEST(FlowtableFile, FrameAndMessageOrder) {
  ExpectFileFrame({"flowtable.proto",
                   {"options.proto"},
                   {"FlowtableIntfFilter", "FlowtableEntryFilter", "IndivdispatcherRuntime",
                    "DispatcherStatRuntime", "VshashoneRuntime", "VshashshowRuntime",
                    "RteringStatRuntime", "DispatcherStatClear", "DispatcherTableDumpClear",
                    "DispatcherStatClearRuntime", "DispatcherEntryClearRuntime",
                    "DispatcherEntryRuntime", "DispatcherOneTableRuntime",
                    "DispatcherTableDumpRuntime", "DispatcherRemoteTimerListRuntime",
                    "DispatcherRemoteTimerListDumpRuntime",
                    "DispatcherSehmprobetempdisableRuntime"},
                   {}},
                  {.proto2 = true,
                   .no_file_options = true,
                   .no_nested_enums = true,
                   .no_oneofs = true});
  const auto* file = File("flowtable.proto");
  ASSERT_NE(file, nullptr);
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) fields += file->message_type(i)->field_count();
  EXPECT_EQ(fields, 227);
  // No field of the file declares a default.
  EXPECT_TRUE(DeclaredDefaults(file).empty());
}

TEST(FlowtableFile, DeclarationOrdersThatTheRecordsFix) {
  struct Case {
    const char* message;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      // status is declared last although it is field 1
      {"DispatcherStatClearRuntime", {2, 3, 1}},
      {"DispatcherEntryClearRuntime", {2, 3, 1}},
      // the text lines lead the ring record, ahead of se_uuid and proc_id
      {"RteringStatRuntime", Range(1, 11)},
      // numbering starts at 2
      {"FlowtableIntfFilter", {2, 3, 4}},
      {"VshashoneRuntime", {1, 2, 3, 5, 6, 10, 11}},
      // 4 to 9 and 12 to 14 are not assigned
      {"IndivdispatcherRuntime", Concat({{1, 2, 3, 10, 11}, Range(15, 156)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaredNumbers(kuv::testing::schema::Type(c.message)), c.numbers) << c.message;
  }
  EXPECT_EQ(RteringStatRuntime::descriptor()->field(0)->name(), "msg");
}

// ---- Required fields ---------------------------------------------------------------------------

TEST(FlowtableRequired, RequiredFieldsPerMessage) {
  struct Case {
    const char* message;
    std::vector<int> required;
  };
  const Case cases[] = {
      {"IndivdispatcherRuntime", Concat({{2, 3, 10, 11}, Range(15, 68), {92, 116, 117}})},
      {"VshashoneRuntime", {1, 2, 3, 5, 10, 11}},
      {"DispatcherEntryRuntime", Range(1, 15)},
      {"DispatcherOneTableRuntime", {1, 2}},
      {"DispatcherStatClearRuntime", {1}},
      {"DispatcherEntryClearRuntime", {1}},
      {"FlowtableIntfFilter", {}},
      {"FlowtableEntryFilter", {}},
      {"DispatcherStatRuntime", {}},
      {"VshashshowRuntime", {}},
      {"RteringStatRuntime", {}},
      {"DispatcherStatClear", {}},
      {"DispatcherTableDumpClear", {}},
      {"DispatcherTableDumpRuntime", {}},
      {"DispatcherRemoteTimerListRuntime", {}},
      {"DispatcherRemoteTimerListDumpRuntime", {}},
      {"DispatcherSehmprobetempdisableRuntime", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequiredNumbers(kuv::testing::schema::Type(c.message)), c.required) << c.message;
  }
  EXPECT_EQ(RequiredNumbers(IndivdispatcherRuntime::descriptor()).size(), 61u);
}

TEST(FlowtableRequired, DispatcherCountersAndTheirHolder) {
  IndivdispatcherRuntime counters;
  SetRequiredScalarsToZero(&counters);  // zero counters and an empty mac will do
  EXPECT_TRUE(counters.IsInitialized());

  for (const char* name : {"flow_parse_lacp_kni", "flow_parse_icmp6_reply", "mac", "vnic_id"}) {
    IndivdispatcherRuntime lacking = counters;
    const FieldDescriptor* f = IndivdispatcherRuntime::descriptor()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    lacking.GetReflection()->ClearField(&lacking, f);
    EXPECT_FALSE(lacking.IsInitialized()) << name;
    EXPECT_EQ(lacking.InitializationErrorString(), name);

    DispatcherStatRuntime view;
    view.set_se_uuid("se-1");
    *view.add_dispatch() = counters;
    *view.add_dispatch() = lacking;
    EXPECT_FALSE(view.IsInitialized()) << name;
    EXPECT_EQ(view.InitializationErrorString(), std::string("dispatch[1].") + name);
  }

  DispatcherStatRuntime empty;
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(Wire(empty), "");

  DispatcherStatClearRuntime reply;
  reply.set_se_uuid("se-1");
  EXPECT_FALSE(reply.IsInitialized());
  reply.set_status(0);
  EXPECT_TRUE(reply.IsInitialized());
}

TEST(FlowtableRequired, EveryEntryFieldIsNeeded) {
  const DispatcherEntryRuntime complete = CompleteEntry();
  ASSERT_TRUE(complete.IsInitialized());
  const Descriptor* d = DispatcherEntryRuntime::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    DispatcherEntryRuntime lacking = complete;
    lacking.GetReflection()->ClearField(&lacking, d->field(i));
    EXPECT_FALSE(lacking.IsInitialized()) << d->field(i)->name();
  }
  // An address must itself be complete.
  DispatcherEntryRuntime half_address = complete;
  half_address.mutable_dst_ip()->clear_type();
  EXPECT_FALSE(half_address.IsInitialized());
  EXPECT_EQ(half_address.InitializationErrorString(), "dst_ip.type");

  FlowtableEntryFilter filter;
  EXPECT_TRUE(filter.IsInitialized());
  filter.mutable_src_ip_mask()->set_addr("255.255.255.0");
  EXPECT_FALSE(filter.IsInitialized());
  EXPECT_EQ(filter.InitializationErrorString(), "src_ip_mask.type");
}

TEST(FlowtableRequired, IncompleteEntriesAndTimerListsFailTheWholeDump) {
  DispatcherOneTableRuntime table;
  table.set_vnic(1);
  table.set_mac("00:11:22:33:44:55");
  *table.add_flow_entries() = CompleteEntry();
  DispatcherTableDumpRuntime dump;
  *dump.add_vnic_table() = table;
  EXPECT_TRUE(dump.IsInitialized());
  dump.mutable_vnic_table(0)->mutable_flow_entries(0)->clear_ctx();
  EXPECT_FALSE(dump.IsInitialized());
  EXPECT_EQ(dump.InitializationErrorString(), "vnic_table[0].flow_entries[0].ctx");
  // The complete parse rejects it; the partial parse keeps every record.
  DispatcherTableDumpRuntime back;
  const std::string wire = dump.SerializePartialAsString();
  EXPECT_FALSE(back.ParseFromString(wire));
  EXPECT_TRUE(back.ParsePartialFromString(wire));
  EXPECT_EQ(back.vnic_table(0).flow_entries_size(), 1);

  DispatcherRemoteTimerListRuntime lists;
  lists.set_vnic(3);
  EXPECT_TRUE(lists.IsInitialized());
  lists.mutable_syn()->set_vnic(3);
  EXPECT_FALSE(lists.IsInitialized());
  EXPECT_EQ(lists.InitializationErrorString(), "syn.mac");
  DispatcherRemoteTimerListDumpRuntime lists_dump;
  *lists_dump.add_vnic_table() = lists;
  EXPECT_FALSE(lists_dump.IsInitialized());
  lists_dump.mutable_vnic_table(0)->mutable_syn()->set_mac("");
  EXPECT_TRUE(lists_dump.IsInitialized());

  VshashoneRuntime entry;
  entry.set_vsuuid("virtualservice-1");
  entry.set_ip("10.1.1.1");
  entry.set_port(80);
  entry.set_vs_stat_index(-1);
  entry.set_vnic_id(0);
  VshashshowRuntime show;
  *show.add_vshashone() = entry;
  EXPECT_FALSE(show.IsInitialized());
  EXPECT_EQ(show.InitializationErrorString(), "vshashone[0].core");
  show.mutable_vshashone(0)->set_core(2);
  EXPECT_TRUE(show.IsInitialized());
  EXPECT_FALSE(show.vshashone(0).has_port_end());
  EXPECT_TRUE(VshashshowRuntime().IsInitialized());
}

// ---- Encoding ----------------------------------------------------------------------------------

TEST(FlowtableWire, WorkedEncodings) {
  DispatcherStatClearRuntime stat_clear;  // set in declaration order, written in number order
  stat_clear.set_se_uuid("a");
  stat_clear.set_proc_id("b");
  stat_clear.set_status(0);
  DispatcherEntryClearRuntime entry_clear;
  entry_clear.set_proc_id("b");
  entry_clear.set_status(7);

  RteringStatRuntime ring;
  ring.set_sb_q_full(std::numeric_limits<uint32_t>::max());
  ring.set_se_uuid("s");
  ring.add_msg("x");
  ring.add_msg("");

  VshashoneRuntime negative;
  negative.set_vs_stat_index(-1);
  DispatcherEntryRuntime wide;
  wide.set_ctx(std::numeric_limits<uint64_t>::max());
  wide.set_dst_core(-2);
  FlowtableEntryFilter ports;
  ports.set_dst_port_hi(-1);

  DispatcherTableDumpRuntime dump;
  dump.set_se_uuid("a");
  dump.set_proc_id("b");
  IndivdispatcherRuntime wide_counter;
  wide_counter.set_doser_drop(uint64_t{1} << 32);
  wide_counter.set_delay_fairness(true);
  FlowtableIntfFilter intf;
  intf.set_core_num("3");

  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"stat clear reply", Wire(stat_clear), "08 00 12 01 61 1A 01 62"},
      {"entry clear reply", Wire(entry_clear), "08 07 1A 01 62"},
      {"ring lines first, then 2 to 11", Wire(ring), "0A 01 78 0A 00 12 01 73 58 FF FF FF FF 0F"},
      {"negative vs_stat_index", Wire(negative), "28 FF FF FF FF FF FF FF FF FF 01"},
      {"64-bit ctx and negative core", Wire(wide),
       "38 FE FF FF FF FF FF FF FF FF 01 40 FF FF FF FF FF FF FF FF FF 01"},
      {"negative filter port", Wire(ports), "40 FF FF FF FF FF FF FF FF FF 01"},
      {"dump with its identity only", Wire(dump), "0A 01 61 12 01 62"},
      {"64-bit counter and flag", Wire(wide_counter), "B8 04 80 80 80 80 10 C8 04 01"},
      {"core number as text", Wire(intf), "22 01 33"},
      {"empty filter", Wire(FlowtableEntryFilter()), ""},
      {"empty acknowledgement", Wire(DispatcherSehmprobetempdisableRuntime()), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Read in any order; status keeps its value.
  auto back = Parse("DispatcherEntryClearRuntime", "1A 01 62 12 01 61 08 05");
  const auto& reply = static_cast<const DispatcherEntryClearRuntime&>(*back);
  EXPECT_EQ(reply.status(), 5u);
  EXPECT_EQ(reply.se_uuid(), "a");
  EXPECT_EQ(reply.proc_id(), "b");

  auto lines = Parse("RteringStatRuntime", "0A 01 78 0A 00 0A 01 79");
  EXPECT_THAT(static_cast<const RteringStatRuntime&>(*lines).msg(),
              ::testing::ElementsAre("x", "", "y"));
}

TEST(FlowtableWire, UnassignedNumbersAreKeptAndWrittenAgain) {
  struct Case {
    const char* message;
    const char* in;
    int number;
  };
  const Case cases[] = {
      {"IndivdispatcherRuntime", "20 05", 4},
      {"IndivdispatcherRuntime", "48 05", 9},
      {"IndivdispatcherRuntime", "60 05", 12},
      {"IndivdispatcherRuntime", "70 05", 14},
      {"FlowtableIntfFilter", "08 05", 1},
      {"VshashoneRuntime", "20 05", 4},
      {"VshashoneRuntime", "38 05", 7},
      {"VshashoneRuntime", "48 05", 9},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.message, c.in);
    EXPECT_EQ(UnknownVarints(*m, c.number), std::vector<uint64_t>({5})) << c.message << " " << c.number;
    EXPECT_EQ(Wire(*m), c.in) << c.message;
  }
  // A declared number with another wire type stays absent and is kept.
  auto intf = Parse("FlowtableIntfFilter", "10 05");
  EXPECT_FALSE(static_cast<const FlowtableIntfFilter&>(*intf).has_mac());
  EXPECT_EQ(UnknownVarints(*intf, 2), std::vector<uint64_t>({5}));
  EXPECT_EQ(Wire(*intf), "10 05");
}

TEST(FlowtableMerge, ListsAppendAndTimerListsMergeByState) {
  DispatcherTableDumpRuntime target, source;
  target.add_vnic_table()->set_vnic(1);
  source.add_vnic_table()->set_vnic(2);
  source.add_flow_entries()->set_src_port(9);
  target.MergeFrom(source);
  ASSERT_EQ(target.vnic_table_size(), 2);
  EXPECT_EQ(target.vnic_table(1).vnic(), 2u);
  EXPECT_EQ(target.flow_entries_size(), 1);

  DispatcherRemoteTimerListRuntime lists, more;
  lists.mutable_syn()->set_vnic(1);
  more.mutable_syn()->set_mac("m");
  more.mutable_unknown()->set_vnic(4);
  lists.MergeFrom(more);
  EXPECT_EQ(lists.syn().vnic(), 1u);
  EXPECT_EQ(lists.syn().mac(), "m");
  EXPECT_TRUE(lists.has_unknown());
  EXPECT_EQ(lists.unknown().vnic(), 4u);
  EXPECT_EQ(Unknown(lists).field_count(), 0);
}

// ---- Options -----------------------------------------------------------------------------------

TEST(FlowtableOptions, CountsPerOption) {
  const auto* file = File("flowtable.proto");
  ASSERT_NE(file, nullptr);
  int help = 0, introduced = 0, aggregated = 0, other = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const auto& o = d->field(j)->options();
      help += o.HasExtension(f_description);
      introduced += o.HasExtension(introduced_in);
      aggregated += o.HasExtension(aggregate);
      std::vector<const FieldDescriptor*> set;
      o.GetReflection()->ListFields(o, &set);
      for (const FieldDescriptor* f : set) {
        if (f->name() != "f_description" && f->name() != "introduced_in" && f->name() != "aggregate") {
          ++other;
        }
      }
    }
  }
  EXPECT_EQ(help, 37);
  EXPECT_EQ(introduced, 30);
  EXPECT_EQ(aggregated, 1);
  EXPECT_EQ(other, 0);
}

TEST(FlowtableOptions, ValuesThatStandOut) {
  struct Case {
    const char* message;
    const char* field;
    const char* option;
    const char* want;
  };
  const Case cases[] = {
      {"DispatcherStatRuntime", "dispatch", "aggregate", "AGGREGATE_TYPE_ALL"},
      {"IndivdispatcherRuntime", "flow_parse_icmp6_req", "introduced_in", "18.1.1"},
      {"IndivdispatcherRuntime", "flow_probes_req_punted", "introduced_in", "17.2.8"},
      {"IndivdispatcherRuntime", "ft_num_non_syn_pkts_punted", "introduced_in", "17.2.8, 18.1.3"},
      {"IndivdispatcherRuntime", "flow_del_probes_req_punted", "introduced_in", "17.2.12, 18.1.3"},
      {"IndivdispatcherRuntime", "flow_del_probes_req_punted", "f_description",
       "Number of times a flow delete probe received from other SE was punted to another core on "
       "the local SE"},
      {"IndivdispatcherRuntime", "flow_syn_seen_from_established", "f_description",
       "Number of times a remote flow went from ESTABLISHED state to SYN_SEEN state. This is an "
       "indication of a reuse of the source port by the client."},
      {"IndivdispatcherRuntime", "ft_mirrored_entries", "f_description",
       "Number of Mirrored flows from Active"},
      {"IndivdispatcherRuntime", "flow_probes_queued_pkts_punted_to_remote_se", "introduced_in",
       "18.1.4"},
      {"FlowtableIntfFilter", "mac", "f_description", "Mac address"},
      {"FlowtableIntfFilter", "core_num", "f_description", "Core num"},
      {"FlowtableEntryFilter", "src_port_hi", "f_description", "source port range 2"},
      {"FlowtableEntryFilter", "dst_port", "f_description", "Dst port range 1"},
      {"FlowtableEntryFilter", "protocol_str", "f_description", "Protocol type (tcp | udp)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOption(c.message, c.field, c.option), c.want) << c.message << "." << c.field;
  }
  // Fields 120 to 125 carry a release but no help text.
  EXPECT_EQ(FieldOption("IndivdispatcherRuntime", "ft_num_syns_punted", "f_description"), std::nullopt);
  EXPECT_EQ(FieldOption("IndivdispatcherRuntime", "flow_syn_seen_from_established", "introduced_in"),
            std::nullopt);
}

bool EmbeddedFieldOptionsAre(const std::string& options) {
  return kuv::testing::schema::EmbeddedFieldOptionsAre(
      {descriptor_table_flowtable_2eproto.descriptor, static_cast<size_t>(descriptor_table_flowtable_2eproto.size)},
      options);
}

TEST(FlowtableOptions, OrderWithinAField) {
  constexpr int kHelp = 60004;
  constexpr int kIntroducedIn = 60029;
  struct Case {
    const char* where;
    std::string options;
  };
  const Case cases[] = {
      {"flow_del_probes_req_punted: help text first",
       LengthDelimited(kHelp,
                  "Number of times a flow delete probe received from other SE was punted to "
                  "another core on the local SE") +
           LengthDelimited(kIntroducedIn, "17.2.12, 18.1.3")},
      {"ft_mirrored_entries: release first",
       LengthDelimited(kIntroducedIn, "18.1.3") +
           LengthDelimited(kHelp, "Number of Mirrored flows from Active")},
      {"flow_probes_entry_delete_miss: release first",
       LengthDelimited(kIntroducedIn, "18.1.4") +
           LengthDelimited(kHelp, "Flow probe delete not finding cache entry.")},
      {"dispatch: aggregation only", Varint(70006ull << 3) + Varint(AGGREGATE_TYPE_ALL)},
  };
  for (const Case& c : cases) EXPECT_TRUE(EmbeddedFieldOptionsAre(c.options)) << c.where;
}

}  // namespace
