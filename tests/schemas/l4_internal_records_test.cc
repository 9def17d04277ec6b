// L4 internal records of a data-path process (l4_internal.proto): the file
// frame, the three enums and their valid numbers, the only declared defaults
// (fault-injection parameters), declaration order where it differs from
// number order, the order of options within a field, the required-field
// rules of the counter records and worked encodings.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common.pb.h"
#include "l4_internal.pb.h"
#include "l4_runtime.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "vs_internal.pb.h"

namespace {

using namespace kuv::testing::schema;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Sets every required field of `m` (and of the required records below it) to
// its zero value, except the fields named in `skip` ("Message.field").
void FillRequired(Message* m, const std::set<std::string>& skip = {}) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!f->is_required() || skip.count(d->name() + "." + f->name()) > 0) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, false);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, "");
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnum(m, f, f->enum_type()->value(0));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        FillRequired(r->MutableMessage(m, f), skip);
        break;
    }
  }
}

std::unique_ptr<Message> Complete(const std::string& type, const std::set<std::string>& skip = {}) {
  std::unique_ptr<Message> m = New(type);
  FillRequired(m.get(), skip);
  return m;
}

int RequiredCount(const std::string& type) {
  int n = 0;
  const Descriptor* d = Type(type);
  for (int i = 0; i < d->field_count(); ++i) n += d->field(i)->is_required() ? 1 : 0;
  return n;
}

// ---- The file --------------------------------------------------------------------------------

TEST(L4InternalFile, Frame) {
  ExpectFileFrame({"l4_internal.proto",
                   {"common.proto", "options.proto", "vs_internal.proto", "l4_runtime.proto", "vs_runtime.proto"},
                   {"VstypeFilter",
                    "ListeningsockFilter",
                    "CorenumFilter",
                    "CoreFilter",
                    "IpStatRuntime",
                    "Ip6StatRuntime",
                    "ArpStatRuntime",
                    "IcmpHist",
                    "IcmpStat",
                    "IcmpStatRuntime",
                    "Icmp6Hist",
                    "Icmp6Stat",
                    "Icmp6StatRuntime",
                    "MbStatRuntime",
                    "IpstkQStatsRuntime",
                    "MallocStatEntry",
                    "MallocStatRuntime",
                    "ShMallocStatEntry",
                    "ShMallocStatRuntime",
                    "RepeatedStrings",
                    "CountHistogramBar",
                    "SeVsHbStatEntry",
                    "SeVsHbStatRuntime",
                    "SeVsPlacementEntry",
                    "SeVssPlacementEntry",
                    "SeVssPlacement",
                    "CpuUsageRuntime",
                    "ProcCpuStat",
                    "CpuStatRuntime",
                    "CpuStatRuntimeDetail",
                    "CpuUsageEntry",
                    "AllocInfo",
                    "PageStats",
                    "Jestats",
                    "Mallstats",
                    "MemConfig",
                    "MemProto",
                    "MeminfoRuntime",
                    "MemUsage",
                    "RouteEntry",
                    "RouteTableRuntime",
                    "Ip6RouteTableRuntime",
                    "IfQStats",
                    "InterfaceStats",
                    "IpInterface",
                    "MbrIntf",
                    "VnicInfo",
                    "InterfaceRuntime",
                    "InterfaceSummaryEntry",
                    "InterfaceSummaryRuntime",
                    "ArpEntry",
                    "ArptableRuntime",
                    "ArpTableFilter",
                    "NdEntry",
                    "NdtableRuntime",
                    "NdTableFilter",
                    "ConnectionClearFilter",
                    "ConnectionFilter",
                    "ConnectionEntry",
                    "ConnectionDumpRuntime",
                    "SimpleconnEntry",
                    "SocketBufferInfo",
                    "SocketInfo",
                    "EtherHeader",
                    "InpcbInfo",
                    "InpcbProxyInfo",
                    "InpcbFastInfo",
                    "SackBlk",
                    "SackHint",
                    "CcInfo",
                    "TcpcbInfo",
                    "TcptwInfo",
                    "DetailedConnEntry",
                    "TcpConnRuntime",
                    "TcpConnRuntimeDetail",
                    "RatelimiterStatRuntime",
                    "SeDosStatRuntime",
                    "SeMemDistRuntime",
                    "SEFaultInjectExhaustParam",
                    "SeFaultInjectExhaustM",
                    "SeFaultInjectExhaustMcl",
                    "SeFaultInjectExhaustMclSmall",
                    "SeFaultInjectExhaustConn",
                    "SEFaultInjectSeParam",
                    "SeFaultInjectInfra",
                    "SeReservedVs",
                    "ContainerInternal",
                    "MicroServiceInternal",
                    "SeMicroService",
                    "ContainerDetail",
                    "MicroServiceDetail",
                    "ContainerTaskIdFilterKey",
                    "SeMicroServiceFilter",
                    "MicroServiceGroupDetail",
                    "BgpPeerRuntime",
                    "BgpRuntime",
                    "BgpDebugInfo",
                    "SeAssertStatRuntime"},
                   {"SeProxyType", "SeAgentFaultType", "SeDpFaultType"}},
                  {.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true});

  const FileDescriptor* file = File("l4_internal.proto");
  ASSERT_NE(file, nullptr);
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    fields += d->field_count();
    // One message option in the whole file.
    if (d->name() == "MicroServiceGroupDetail") {
      EXPECT_EQ(OptionText(d->options(), "db_notification"), "true");
      EXPECT_EQ(d->options().ByteSizeLong(), 4u);
    } else {
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    }
  }
  EXPECT_EQ(fields, 827);
}

TEST(L4InternalFile, MessagesAreFoundByNameInTheirFile) {
  const FileDescriptor* file = File("l4_internal.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const std::string name = file->message_type(i)->name();
    std::unique_ptr<Message> m = New(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->GetDescriptor()->file()->name(), "l4_internal.proto");
  }
}

// ---- Enums and defaults ----------------------------------------------------------------------

TEST(L4InternalEnums, ValuesAndValidity) {
  EXPECT_EQ(EnumListing(SeProxyType_descriptor()),
            "L4_PROXY=0 L7_PROXY=1 HM_ICMP=2 HM_TCP=3 HM_UDP=4 L4_DNS=5 L4_RTMON=6 L4_SIP=7");
  EXPECT_EQ(EnumListing(SeAgentFaultType_descriptor()),
            "SE_AGENT_FAULT_DISABLED=0 SE_AGENT_PRE_PROCESS_FAULT=1 SE_AGENT_POST_PROCESS_FAULT=2 "
            "SE_AGENT_DP_RESPONSE_FAULT=3 SE_AGENT_RANDOM_PROCESS_FAULT=4");
  EXPECT_EQ(EnumListing(SeDpFaultType_descriptor()), "SE_DP_FAULT_DISABLED=0");
  EXPECT_EQ(ValidIn(SeProxyType_IsValid, -1, 9), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ValidIn(SeAgentFaultType_IsValid, -1, 6), std::vector<int>({0, 1, 2, 3, 4}));
  EXPECT_EQ(ValidIn(SeDpFaultType_IsValid, -1, 2), std::vector<int>({0}));
  for (const auto* e : {SeProxyType_descriptor(), SeAgentFaultType_descriptor(), SeDpFaultType_descriptor()}) {
    EXPECT_EQ(e->options().ByteSizeLong(), 0u);
    for (int i = 0; i < e->value_count(); ++i) EXPECT_EQ(e->value(i)->options().ByteSizeLong(), 0u);
  }

  // An undeclared proxy type stays unknown and reads the first value.
  auto socket = Parse("SocketInfo", "C0 01 09");
  EXPECT_EQ(static_cast<const SocketInfo&>(*socket).so_usr_proxy(), L4_PROXY);
  EXPECT_FALSE(static_cast<const SocketInfo&>(*socket).has_so_usr_proxy());
  EXPECT_THAT(UnknownVarints(*socket, 24), ElementsAre(9u));
  EXPECT_EQ(Wire(*socket), "C0 01 09");
}

TEST(L4InternalDefaults, OnlyTheFaultInjectionParametersDeclareDefaults) {
  const std::map<std::string, std::string> want = {
      {"SEFaultInjectSeParam.se_agent_fault", "SE_AGENT_FAULT_DISABLED"},
      {"SEFaultInjectSeParam.se_dp_fault", "SE_DP_FAULT_DISABLED"},
      {"SEFaultInjectSeParam.random_core", "false"},
      {"SEFaultInjectSeParam.core", "1000"},
  };
  EXPECT_EQ(DeclaredDefaults("l4_internal.proto"), want);

  SEFaultInjectSeParam p;
  EXPECT_EQ(p.core(), 1000u);
  EXPECT_FALSE(p.random_core());
  EXPECT_EQ(p.se_agent_fault(), SE_AGENT_FAULT_DISABLED);
  EXPECT_EQ(p.se_dp_fault(), SE_DP_FAULT_DISABLED);
  EXPECT_EQ(Wire(p), "");
  p.set_core(7);
  p.Clear();
  EXPECT_EQ(p.core(), 1000u);
  p.set_core(1000);
  EXPECT_EQ(Wire(p), "20 E8 07");

  auto dp = Parse("SEFaultInjectSeParam", "10 01");
  EXPECT_FALSE(static_cast<const SEFaultInjectSeParam&>(*dp).has_se_dp_fault());
  EXPECT_EQ(Wire(*dp), "10 01");
  auto agent = Parse("SEFaultInjectSeParam", "08 04");
  EXPECT_EQ(static_cast<const SEFaultInjectSeParam&>(*agent).se_agent_fault(), SE_AGENT_RANDOM_PROCESS_FAULT);
  auto agent5 = Parse("SEFaultInjectSeParam", "08 05");
  EXPECT_FALSE(static_cast<const SEFaultInjectSeParam&>(*agent5).has_se_agent_fault());
  EXPECT_THAT(UnknownVarints(*agent5, 1), ElementsAre(5u));
}

// ---- Declaration order -----------------------------------------------------------------------

TEST(L4InternalOrder, DeclarationOrderWhereItDiffersFromNumbers) {
  struct Case {
    const char* type;
    std::vector<int> declared;
  };
  const Case cases[] = {
      {"IpStatRuntime", {40, 41, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17,
                         18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35}},
      {"Ip6StatRuntime",
       {40, 41, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"ArpStatRuntime", {9, 10, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"IpstkQStatsRuntime", {9, 10, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"MallocStatRuntime", {2, 3, 1}},
      {"ShMallocStatRuntime", {2, 1}},
      {"SeVsHbStatEntry", {1, 2, 3, 4, 5, 6, 7, 8, 21, 9, 10, 11, 12, 13, 22, 14, 15, 16, 17, 18, 19, 20}},
      {"CpuUsageRuntime", {4, 5, 1, 2, 3}},
      {"ArptableRuntime", {2, 3, 1}},
      {"BgpPeerRuntime", {1, 2, 3, 4, 5, 13, 7, 8, 9, 10, 11, 12, 14}},
      {"SeAssertStatRuntime", {2, 3, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(DeclaredNumbers(Type(c.type)), c.declared) << c.type;

  // tcp_state_name (81) opens the control block; the other 81 follow in number order.
  std::vector<int> tcpcb = {81};
  for (int n = 1; n <= 80; ++n) tcpcb.push_back(n);
  tcpcb.push_back(82);
  EXPECT_EQ(DeclaredNumbers(Type("TcpcbInfo")), tcpcb);
  EXPECT_EQ(Type("TcpcbInfo")->field(0)->name(), "tcp_state_name");
}

TEST(L4InternalOrder, WireFollowsNumbers) {
  struct Case {
    const char* type;
    const char* text;
    const char* wire;
  };
  const Case cases[] = {
      {"ArptableRuntime", "se_uuid: \"s\" proc_id: \"p\" arp_entry { vrf_id: 1 }", "0A 02 20 01 12 01 73 1A 01 70"},
      {"SeAssertStatRuntime", "se_uuid: \"s\" seassertstat_entry { assert_type_cnt: 1 }", "0A 02 10 01 12 01 73"},
      {"CpuUsageRuntime", "se_uuid: \"s\" since_boot {} last_5_sec_period {} current {}", "0A 00 12 00 1A 00 22 01 73"},
      {"TcpcbInfo", "t_rcvzerowin: 3 tcp_state_name: \"E\" t_conn_type: 1", "80 05 01 8A 05 01 45 90 05 03"},
      {"SeVsHbStatEntry", "se_req_vste_not_found: 1 short_vs_uuid_len_sent {} se_last_hb_issue_reported_at_jiffies: 2",
       "4A 00 A8 01 01 B0 01 02"},
      {"BgpPeerRuntime", "peer_state: \"x\" vs_names: \"v\" routes: \"r\" advertise_vip: true",
       "2A 01 72 60 01 6A 01 76 72 01 78"},
      {"BgpRuntime", "peer_bmp: 1 peer_bmp: 2", "38 01 38 02"},
      {"ContainerInternal", "name: \"n\"", "32 01 6E"},
      {"ContainerDetail", "name: \"n\"", "22 01 6E"},
      {"CoreFilter", "core_num: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"CorenumFilter", "core_num: \"-1\"", "0A 02 2D 31"},
      {"ListeningsockFilter", "listening_ports: false", "08 00"},
      {"ConnectionClearFilter", "port: 0", "10 00"},
      {"CountHistogramBar", "x: 0", "08 00"},
      {"SeVsHbStatEntry", "aggregatable_vss {} has_hb_issues_vss {}", "5A 00 62 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Wire(*Make(c.type, c.text)), c.wire) << c.type << " { " << c.text << " }";

  // se_uuid (40) and proc_id (41) are declared first and written last.
  auto ip = Complete("IpStatRuntime");
  static_cast<IpStatRuntime&>(*ip).set_se_uuid("s");
  static_cast<IpStatRuntime&>(*ip).set_proc_id("p");
  const std::string wire = Wire(*ip);
  EXPECT_THAT(wire, StartsWith("08 00 10 00 18 00"));
  EXPECT_THAT(wire, EndsWith("98 02 00 C2 02 01 73 CA 02 01 70"));
}

TEST(L4InternalOrder, PackedAndUnknownInput) {
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"BgpRuntime", "3A 02 01 02", "38 01 38 02"},
      {"IpStatRuntime", "70 01 CA 02 01 70", "CA 02 01 70 70 01"},  // 14 after 41
      {"BgpPeerRuntime", "30 01 72 01 78", "72 01 78 30 01"},       // 6 after 14
      {"SeVsHbStatEntry", "B8 01 05 10 01", "10 01 B8 01 05"},      // 23
      {"SeVssPlacement", "50 01 10 02", "10 02 50 01"},             // 10
      {"SocketInfo", "90 01 01 D8 01 02", "D8 01 02 90 01 01"},     // 18 after 27
  };
  for (const Case& c : cases) EXPECT_EQ(Wire(*Parse(c.type, c.in)), c.out) << c.type << ": " << c.in;
}

// ---- Options ---------------------------------------------------------------------------------

std::string Aggregate() { return Varint(70006ull << 3) + Varint(AGGREGATE_TYPE_ALL); }

constexpr int kRefersTo = 60001;
constexpr int kHelp = 60004;
constexpr int kHyperlinkTo = 60016;
constexpr int kDeprecatedIn = 60028;
constexpr int kIntroducedIn = 60029;

bool EmbeddedFieldOptionsAre(const std::string& options) {
  return kuv::testing::schema::EmbeddedFieldOptionsAre(
      {descriptor_table_l4_5finternal_2eproto.descriptor,
       static_cast<size_t>(descriptor_table_l4_5finternal_2eproto.size)},
      options);
}

TEST(L4InternalOptions, OrderWithinAField) {
  struct Case {
    const char* where;
    std::string options;
  };
  const Case cases[] = {
      {"Icmp6StatRuntime.icp6s_inhist", Aggregate() + LengthDelimited(kIntroducedIn, "18.1.1")},
      {"SeAssertStatRuntime.seassertstat_entry", LengthDelimited(kIntroducedIn, "18.1.3") + Aggregate()},
      {"SEFaultInjectSeParam.se_agent_fault", LengthDelimited(kIntroducedIn, "18.1.5") + LengthDelimited(kHelp, "Set se-agent fault type")},
      {"SEFaultInjectSeParam.random_core",
       LengthDelimited(kHelp, "Inject fault in random no of cores") + LengthDelimited(kIntroducedIn, "18.1.5")},
      {"MicroServiceGroupDetail.service_uuids",
       LengthDelimited(kRefersTo, "MicroService") + LengthDelimited(kHelp, "Configure MicroService(es)")},
      {"ContainerTaskIdFilterKey.microservice_uuid", LengthDelimited(kHelp, "Micro Service") + LengthDelimited(kHyperlinkTo, "MicroService")},
      {"BgpPeerRuntime.routes",
       LengthDelimited(kDeprecatedIn, "18.1.1") + LengthDelimited(kHelp, "Route info is available within BgpRuntime from 18.1.1 onwards")},
      {"BgpPeerRuntime.peer_state",
       LengthDelimited(kIntroducedIn, "17.2.14,18.1.5") +
           LengthDelimited(kHelp, "BGP state (IDLE, ACTIVE, CONNECT, OPENCONFIRM, OPENSENT, ESTABLISHED).")},
  };
  for (const Case& c : cases) EXPECT_TRUE(EmbeddedFieldOptionsAre(c.options)) << c.where;
}

TEST(L4InternalOptions, ValuesThePartsSingleOut) {
  struct Case {
    const char* type;
    const char* field;
    const char* option;
    const char* value;
  };
  const Case cases[] = {
      {"VstypeFilter", "vservertype", "f_description", "l7, l4, or l4fast"},
      {"ListeningsockFilter", "listening_ports", "f_description", "Listening sockets only"},
      {"CorenumFilter", "core_num", "f_description", "Core number"},
      {"CoreFilter", "core_num", "f_description", "Core number"},
      {"VnicInfo", "vrf_uuid", "disp_hyperlink_to", "VrfContext"},
      {"VnicInfo", "interface_stats", "aggregate", "AGGREGATE_TYPE_ALL"},
      {"MicroServiceGroupDetail", "service_uuids", "refers_to", "MicroService"},
      {"BgpRuntime", "debug_info", "deprecated_in", "17.2.8,18.1.1"},
      {"BgpRuntime", "debug_info", "f_description",
       "From 18.1.1 debug_info is available as part of show serviceengine <se> bgp debug cmd"},
      {"SEFaultInjectSeParam", "core", "f_description", "Inject fault in specific core"},
      {"SeReservedVs", "traffic_clone_stats", "introduced_in", "17.1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptionText(Type(c.type)->FindFieldByName(c.field)->options(), c.option), c.value)
        << c.type << "." << c.field;
  }
  // Every field of the IPv6 and ICMPv6 records carries introduced_in "18.1.1".
  for (const char* type : {"Ip6StatRuntime", "Icmp6Hist", "Icmp6Stat", "Icmp6StatRuntime"}) {
    const Descriptor* d = Type(type);
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(OptionText(d->field(i)->options(), "introduced_in"), "18.1.1") << d->field(i)->full_name();
  }
}

// ---- Required fields -------------------------------------------------------------------------

TEST(L4InternalRequired, CountersThatAreRequired) {
  const std::map<std::string, int> counts = {
      {"IpStatRuntime", 34},
      {"Ip6StatRuntime", 25},
      {"ArpStatRuntime", 8},
      {"IcmpHist", 16},
      {"IcmpStat", 12},
      {"Icmp6Hist", 16},
      {"Icmp6Stat", 16},
      {"MbStatRuntime", 30},
      {"IpstkQStatsRuntime", 8},
      {"InterfaceStats", 23},
      {"VnicInfo", 7},
      {"InterfaceRuntime", 2},
      {"CpuUsageEntry", 6},
      {"CpuUsageRuntime", 3},
      {"RatelimiterStatRuntime", 15},
      {"SeMemDistRuntime", 11},
      {"MicroServiceGroupDetail", 2},
      {"IcmpStatRuntime", 0},
      {"Icmp6StatRuntime", 0},
      {"SeReservedVs", 0},
      {"BgpRuntime", 0},
  };
  for (const auto& [type, n] : counts) EXPECT_EQ(RequiredCount(type), n) << type;
}

TEST(L4InternalRequired, CheckDescendsIntoSetRecordsAndListElements) {
  struct Case {
    const char* what;
    std::unique_ptr<Message> m;
    bool complete;
  };
  std::vector<Case> cases;
  cases.push_back({"IpStatRuntime complete", Complete("IpStatRuntime"), true});
  cases.push_back(
      {"IpStatRuntime without ips_udpsum_large", Complete("IpStatRuntime", {"IpStatRuntime.ips_udpsum_large"}), false});
  cases.push_back(
      {"MbStatRuntime without mpullup_slow", Complete("MbStatRuntime", {"MbStatRuntime.mpullup_slow"}), false});
  cases.push_back({"empty IcmpStatRuntime", New("IcmpStatRuntime"), true});
  {
    auto icmp = New("IcmpStatRuntime");
    FillRequired(static_cast<IcmpStatRuntime&>(*icmp).mutable_icps_outhist(), {"IcmpHist.ICMP_MASKREPLY"});
    cases.push_back({"icps_outhist without ICMP_MASKREPLY", std::move(icmp), false});
  }
  cases.push_back({"fresh VnicInfo", New("VnicInfo"), false});
  cases.push_back(
      {"VnicInfo without gro_mbufs_coalesced", Complete("VnicInfo", {"InterfaceStats.gro_mbufs_coalesced"}), false});
  cases.push_back({"complete VnicInfo", Complete("VnicInfo"), true});
  cases.push_back({"InterfaceRuntime without vnics", Make("InterfaceRuntime", "se_uuid: \"s\" proc_id: \"p\""), true});
  cases.push_back({"InterfaceRuntime without proc_id", Make("InterfaceRuntime", "se_uuid: \"s\""), false});
  cases.push_back({"ArpTableFilter without ip_address", New("ArpTableFilter"), true});
  cases.push_back({"ArpTableFilter with addr only", Make("ArpTableFilter", "ip_address { addr: \"1.2.3.4\" }"), false});
  cases.push_back({"CpuUsageRuntime without last_5_sec_period",
                   Complete("CpuUsageRuntime", {"CpuUsageRuntime.last_5_sec_period"}), false});
  cases.push_back({"MeminfoRuntime empty", New("MeminfoRuntime"), true});
  cases.push_back({"MeminfoRuntime with memory_usage only", Make("MeminfoRuntime", "memory_usage {}"), true});
  cases.push_back({"SocketInfo with empty so_starttime", Make("SocketInfo", "so_starttime {}"), false});
  cases.push_back({"DetailedConnEntry with addresses only",
                   Make("DetailedConnEntry", "l_ip: \"a\" f_ip: \"b\" l_port: 1 f_port: 2"), true});
  cases.push_back(
      {"TcpConnRuntimeDetail with a half time stamp",
       Make("TcpConnRuntimeDetail", "conn_detail {} conn_detail { socket_info { so_starttime { secs: 1 } } }"), false});
  cases.push_back({"SeMemDistRuntime without 14 and 15", Complete("SeMemDistRuntime"), true});
  cases.push_back(
      {"SeMemDistRuntime without clusters", Complete("SeMemDistRuntime", {"SeMemDistRuntime.clusters"}), false});
  cases.push_back({"RatelimiterStatRuntime without flow_probe_tx_rl_drops",
                   Complete("RatelimiterStatRuntime", {"RatelimiterStatRuntime.flow_probe_tx_rl_drops"}), false});
  cases.push_back({"SeReservedVs empty", New("SeReservedVs"), true});
  cases.push_back({"SeReservedVs with an empty udpstat", Make("SeReservedVs", "udpstat {}"), false});
  cases.push_back({"SeReservedVs with an internal record lacking a ssl counter",
                   Make("SeReservedVs", "internal { ssl {} }"), false});
  cases.push_back(
      {"MicroServiceGroupDetail uuid and name", Make("MicroServiceGroupDetail", "uuid: \"u\" name: \"n\""), true});
  cases.push_back({"MicroServiceGroupDetail uuid only", Make("MicroServiceGroupDetail", "uuid: \"u\""), false});
  cases.push_back({"SeMicroService empty", New("SeMicroService"), true});
  cases.push_back({"BgpRuntime empty", New("BgpRuntime"), true});
  for (const Case& c : cases) {
    EXPECT_EQ(c.m->IsInitialized(), c.complete) << c.what;
    auto again = New(c.m->GetDescriptor()->name());
    EXPECT_EQ(again->ParseFromString(c.m->SerializePartialAsString()), c.complete) << c.what;
  }
}

TEST(L4InternalRequired, InterfaceStatsWritesOnlyItsRequiredCounters) {
  auto stats = Complete("InterfaceStats");
  std::vector<int> written;
  const Descriptor* d = stats->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i)
    if (!d->field(i)->is_repeated() && stats->GetReflection()->HasField(*stats, d->field(i)))
      written.push_back(d->field(i)->number());
  std::vector<int> want;
  for (int n = 1; n <= 22; ++n) want.push_back(n);
  want.push_back(29);
  EXPECT_EQ(written, want);
  EXPECT_TRUE(stats->IsInitialized());
}

}  // namespace
