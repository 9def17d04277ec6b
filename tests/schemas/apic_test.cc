// The APIC schemas: the agent's records (apic.proto) and the APIC managed-object
// model (apic_objects.proto). File frames, the few options and defaults, the
// required-field chains, and the encodings that a transcription slip would change.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apic.pb.h"
#include "apic_objects.pb.h"
#include "infra/logging.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "tests/support/log_capture.h"
#include "vs.pb.h"

namespace {

using namespace kuv::testing::schema;

// "Message.field=options" for every field of a file that sets a custom option,
// plus "Message=options" for every message that does.
std::map<std::string, std::string> OptionsInFile(const FileDescriptor* file) {
  // The file pointer must not be null. The walk covers top-level messages and does not descend
  // into nested types.
  std::map<std::string, std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Entries are made just for non-empty option text, so comparing the result with an expected
    // map finds additions and losses alike. A message key has no dot, which keeps it apart from
    // the field keys.
    if (!AllOptions(d->options()).empty()) out[d->name()] = AllOptions(d->options());
    for (int j = 0; j < d->field_count(); ++j) {
      const std::string opts = AllOptions(d->field(j)->options());
      if (!opts.empty()) out[d->name() + "." + d->field(j)->name()] = opts;
    }
  }
  return out;
}

// "Message.field" for every required field of a file.
std::set<std::string> RequiredInFile(const FileDescriptor* file) {
  std::set<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      // Collects the proto2 label only. Whether a message needs the field in practice also depends
      // on its parent being present, which the initialization tests below cover.
      if (d->field(j)->is_required()) out.insert(d->name() + "." + d->field(j)->name());
    }
  }
  return out;
}

// A message written and read in hex, one case of a table.
struct WireCase {
  const char* type;
  const char* text;  // text format
  // Serves as expected output and as parse input, so it must be in the order the serializer uses:
  // declared fields by ascending number, whatever the order in the text.
  const char* hex;
};

// One row for the required-field checks. The expected flag applies to the message itself and to
// everything present beneath it.
struct InitCase {
  const char* type;
  const char* text;  // text format, required fields may be missing
  bool initialized;
};

// Checks both directions. The text is built and serialized, then the bytes are parsed again.
// Comparing debug strings on the way back shows that the values landed in the right fields. Rows
// may lack required fields, as the empty CIFTable does.
void ExpectWire(const WireCase& c) {
  SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
  std::unique_ptr<Message> m = Make(c.type, c.text);
  EXPECT_EQ(Wire(*m), c.hex);
  // And back: the bytes parse to the same message.
  std::unique_ptr<Message> back = Parse(c.type, c.hex);
  EXPECT_EQ(back->DebugString(), m->DebugString());
}

// Asks the same question in two ways, through IsInitialized() and through a parse that enforces
// required fields. Both have to give the expected answer.
void ExpectInit(const InitCase& c) {
  SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
  std::unique_ptr<Message> m = Make(c.type, c.text);
  EXPECT_EQ(m->IsInitialized(), c.initialized);
  // A checking parse of the same bytes agrees.
  std::unique_ptr<Message> parsed = Make(c.type, "");
  // The partial serializer is needed because rows may lack required fields, which the checking
  // serializer does not allow. ParseFromString then returns false for exactly those rows.
  EXPECT_EQ(parsed->ParseFromString(m->SerializePartialAsString()), c.initialized);
}

// ---- apic.proto ---------------------------------------------------------------------------

TEST(ApicFile, FrameAndMessageOrder) {
  ExpectFileFrame(
      FileFrame{"apic.proto",
                {"options.proto", "vs.proto"},
                {"CIFTable", "ApicAgentInternal", "Cif", "Lif", "APICLifsRuntime", "APICNetworkRel",
                 "ApicVSPlacementReq", "APICTransaction", "APICClearReq", "APICTransactionFlap",
                 "APICTransactionFlapParams", "APICGraphInstances", "APICTenants", "APICVmmDomains",
                 "APICEpgs", "APICEpgAllTenantFilter", "APICEpgFilter", "APICEpgEps", "ApicLogin",
                 "ApicCliLogin", "ApicDevicePkgVer", "APICDisableEnableVsParams"},
                {}},
      FrameRules{.proto2 = true, .no_file_options = true, .no_nested_enums = true, .no_oneofs = true,
                 .fields_in_number_order = true});
  // The index in the file is what descriptor() reports.
  EXPECT_EQ(APICLifsRuntime::descriptor()->index(), 4);
  // Indexes count from 0, so the last of the 22 messages is 21. Inserting or moving a message
  // shifts the index of those behind it.
  EXPECT_EQ(APICDisableEnableVsParams::descriptor()->index(), 21);
}

TEST(ApicFile, NoDefaultsAndExactlyTheListedOptions) {
  const FileDescriptor* file = File("apic.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_THAT(DeclaredDefaults(file), ::testing::IsEmpty());
  // A key without a dot stands for an option on the message itself. Several options on one field
  // appear in a single string, joined with a comma and a space, as for contract_graphs.
  const std::map<std::string, std::string> want = {
      {"CIFTable.se_uuid", "hyperlink_to=ServiceEngine"},
      {"APICLifsRuntime", "m_skip_datastore=true"},
      {"APICLifsRuntime.contract_graphs",
       "f_description=Contract:Graph associated with the VirtualService, introduced_in=17.2.14,18.1.5"},
      {"APICLifsRuntime.tenant_uuid", "belongs_to=Tenant"},
  };
  EXPECT_EQ(OptionsInFile(file), want);
}

TEST(ApicFile, RequiredFieldsAndTypes) {
  // Set equality works both ways: a field that becomes optional and a new required field both
  // fail. Either change affects compatibility, since a checking parse refuses messages without a
  // required field.
  EXPECT_EQ(RequiredInFile(File("apic.proto")),
            (std::set<std::string>{
                "CIFTable.cif", "CIFTable.se_uuid", "CIFTable.mac_address", "CIFTable.if_name",
                "CIFTable.adapter", "APICLifsRuntime.uuid", "APICLifsRuntime.name",
                "APICLifsRuntime.lif_label", "APICLifsRuntime.tenant_name", "APICLifsRuntime.tenant_uuid",
                "APICTransactionFlapParams.apic_txn", "APICGraphInstances.instance", "APICTenants.name",
                "APICVmmDomains.name", "APICEpgs.name", "APICEpgFilter.epg_name", "APICEpgEps.ep_ip",
                "ApicLogin.apic_username", "ApicLogin.apic_password", "ApicCliLogin.apic_name",
                "ApicCliLogin.apic_username", "ApicCliLogin.apic_password", "ApicDevicePkgVer.Vendor",
                "ApicDevicePkgVer.Model", "ApicDevicePkgVer.MajorVersion", "ApicDevicePkgVer.MinorVersion",
                "APICDisableEnableVsParams.vs", "APICDisableEnableVsParams.enable"}));
  // APICLifsRuntime leaves 4 and 15 to 99 unused; tenant_uuid is 100.
  EXPECT_THAT(DeclaredNumbers(APICLifsRuntime::descriptor()),
              ElementsAre(1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100));
  // Cif has no if_name: adapter moves up to 4 and 5 is the repeated resources.
  EXPECT_EQ(Cif::descriptor()->FindFieldByName("adapter")->number(), 4);
  // Number 5 is a plain string in CIFTable but a list in Cif. The two messages stay parseable as
  // each other with shifted meaning, which a later test shows with real values.
  EXPECT_TRUE(Cif::descriptor()->FindFieldByNumber(5)->is_repeated());
  EXPECT_EQ(CIFTable::descriptor()->FindFieldByName("adapter")->number(), 5);
  // The counters of the agent record are uint32, the references are message types of other files.
  EXPECT_EQ(ApicAgentInternal::descriptor()->FindFieldByName("num_debug_notifications")->type(),
            FieldDescriptor::TYPE_UINT32);
  // Comparing descriptor pointers is enough: generated types have one descriptor each, so equal
  // pointers mean the very same message type and not just an equal name.
  EXPECT_EQ(APICEpgEps::descriptor()->field(0)->message_type(), IpAddr::descriptor());
  EXPECT_EQ(APICDisableEnableVsParams::descriptor()->field(0)->message_type(),
            VirtualService::descriptor());
}

// The schema spells these names with capitals and the descriptor keeps that spelling, while the
// C++ accessors are all lower case: MajorVersion becomes set_majorversion().
TEST(ApicFile, CapitalisedPackageVersionFields) {
  const Descriptor* d = ApicDevicePkgVer::descriptor();
  EXPECT_EQ(d->field(2)->full_name(), "ApicDevicePkgVer.MajorVersion");
  ApicDevicePkgVer v;
  v.set_minorversion("2");
  v.set_majorversion("1");
  v.set_model("m");
  v.set_vendor("v");
  // The setters ran from the last field to the first, yet the bytes come out by number: 0A Vendor
  // "v", 12 Model "m", 1A MajorVersion "1", 22 MinorVersion "2".
  EXPECT_EQ(Hex(v.SerializeAsString()), "0A 01 76 12 01 6D 1A 01 31 22 01 32");
}

TEST(ApicEncoding, ByteStrings) {
  // A string set to "" is present and costs a key and a zero length, such as 0A 00, while an unset
  // one costs nothing. The key for number 100 is 100 * 8 + 2 = 802: its low seven bits with the
  // continuation bit give A2, the rest gives 06. The value 300 is AC 02 by the same rule. In the
  // placement row, 22 05 wraps 22 03, which wraps 2A 01 72, one level each for lifs, cifs and
  // resources.
  const WireCase cases[] = {
      {"CIFTable", R"(cif: "" se_uuid: "" mac_address: "" if_name: "" adapter: "")",
       "0A 00 12 00 1A 00 22 00 2A 00"},
      {"CIFTable", "", ""},
      // tenant_uuid (100) is written last under the two-byte key A2 06.
      {"APICLifsRuntime", R"(tenant_uuid: "" uuid: "" name: "" lif_label: "" tenant_name: "")",
       "0A 00 12 00 1A 00 2A 00 A2 06 00"},
      {"APICLifsRuntime", "auto_allocated: false", "60 00"},
      {"APICLifsRuntime", R"(contract_graphs: "a" multi_vrf: true)", "68 01 72 01 61"},
      {"ApicAgentInternal", "num_debug_notifications: 1", "80 01 01"},
      {"ApicAgentInternal", R"(apic_build_time: "t" websocket_close_message: "")", "8A 01 00 A2 01 01 74"},
      {"APICEpgAllTenantFilter", "", ""},
      {"APICEpgAllTenantFilter", "all_tenants: false", "08 00"},
      {"APICEpgAllTenantFilter", "all_tenants: true", "08 01"},
      {"APICTransactionFlap", R"(ret_status: 300 ret_status_msg: "x")", "08 AC 02 12 01 78"},
      {"ApicVSPlacementReq", R"(network_rel { connector: "c" } lifs { cifs { resources: "r" } } vgrp: "g")",
       "22 05 22 03 2A 01 72 2A 01 67 32 03 12 01 63"},
      {"APICEpgEps", R"(ep_ip { addr: "" type: V6 })", "0A 04 0A 00 10 02"},
      {"APICDisableEnableVsParams", "enable: false", "10 00"},
      {"ApicLogin", R"(apic_name: "a" apic_name: "b" apic_password: "")", "0A 01 61 0A 01 62 1A 00"},
  };
  for (const WireCase& c : cases) ExpectWire(c);

  // None of these has a required field, so the empty message is complete and takes no bytes.
  for (const char* type : {"Cif", "Lif", "APICNetworkRel", "ApicVSPlacementReq", "APICTransaction",
                           "APICClearReq", "ApicAgentInternal"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Message> m = Make(type, "");
    EXPECT_EQ(Wire(*m), "");
    EXPECT_TRUE(m->IsInitialized());
  }
}

TEST(ApicEncoding, RequiredFields) {
  // Rows mostly leave out one field at a time, to prove that each is required on its own. Empty
  // strings count as set. ApicLogin and ApicCliLogin differ in apic_name: the first row without it
  // passes for ApicLogin, where it is a list, and fails for ApicCliLogin. The vs rows show a gap
  // inside a nested message failing the outer one.
  const InitCase cases[] = {
      {"CIFTable", R"(cif: "" se_uuid: "" mac_address: "" if_name: "" adapter: "")", true},
      {"CIFTable", R"(cif: "" se_uuid: "" mac_address: "" if_name: "")", false},
      {"CIFTable", R"(se_uuid: "" mac_address: "" if_name: "" adapter: "")", false},
      {"APICLifsRuntime", R"(uuid: "" name: "" lif_label: "" tenant_name: "" tenant_uuid: "")", true},
      {"APICLifsRuntime", R"(name: "" lif_label: "" tenant_name: "" tenant_uuid: "")", false},
      {"APICLifsRuntime", R"(uuid: "" lif_label: "" tenant_name: "" tenant_uuid: "")", false},
      {"APICLifsRuntime", R"(uuid: "" name: "" tenant_name: "" tenant_uuid: "")", false},
      {"APICLifsRuntime", R"(uuid: "" name: "" lif_label: "" tenant_uuid: "")", false},
      {"APICLifsRuntime", R"(uuid: "" name: "" lif_label: "" tenant_name: "" cifs {})", false},
      {"APICTransactionFlapParams", "", false},
      {"APICTransactionFlapParams", R"(apic_txn: "")", true},
      {"APICGraphInstances", "", false},
      {"APICTenants", "", false},
      {"APICVmmDomains", "", false},
      {"APICEpgs", R"(name: "")", true},
      {"APICEpgFilter", "", false},
      {"APICEpgAllTenantFilter", "", true},
      {"ApicLogin", R"(apic_username: "u" apic_password: "p")", true},
      {"ApicLogin", R"(apic_name: "a" apic_username: "u")", false},
      {"ApicCliLogin", R"(apic_username: "u" apic_password: "p")", false},
      {"ApicCliLogin", R"(apic_name: "" apic_username: "u" apic_password: "p")", true},
      {"ApicDevicePkgVer", R"(Vendor: "" Model: "" MajorVersion: "")", false},
      {"ApicDevicePkgVer", R"(Vendor: "" Model: "" MajorVersion: "" MinorVersion: "")", true},
      {"APICEpgEps", "", false},
      // type reads V4 while unset, but presence is what counts.
      {"APICEpgEps", R"(ep_ip { addr: "10.0.0.1" })", false},
      {"APICEpgEps", R"(ep_ip { addr: "10.0.0.1" type: V4 })", true},
      {"APICDisableEnableVsParams", R"(vs { uuid: "u" name: "n" tenant_uuid: "t" } enable: false)", true},
      {"APICDisableEnableVsParams", R"(vs { uuid: "u" name: "n" tenant_uuid: "t" })", false},
      {"APICDisableEnableVsParams", R"(vs { uuid: "u" name: "n" } enable: true)", false},
      {"APICDisableEnableVsParams", "enable: true", false},
  };
  for (const InitCase& c : cases) ExpectInit(c);

  // Reading through an absent submessage returns its default instance and does not create it, so
  // has_ep_ip() is still false after both reads.
  APICEpgEps eps;
  EXPECT_EQ(eps.ep_ip().addr(), "");
  EXPECT_EQ(eps.ep_ip().type(), V4);
  EXPECT_FALSE(eps.has_ep_ip());
}

TEST(ApicEncoding, UnknownAndMismatchedFields) {
  // Number 4 is unused in APICLifsRuntime: kept and written after tenant_uuid.
  auto lifs = Parse("APICLifsRuntime", "22 01 78 A2 06 01 74");
  // Just the stray number 4 is unknown. Field 100 was recognised and is therefore written first,
  // although it came second.
  EXPECT_EQ(lifs->GetReflection()->GetUnknownFields(*lifs).field_count(), 1);
  EXPECT_EQ(Wire(*lifs), "A2 06 01 74 22 01 78");

  // A CIFTable read as a Cif: if_name lands in adapter, adapter in resources.
  CIFTable row;
  // All five fields must be set, as CIFTable requires each of them and the row is serialized with
  // the checking call below.
  row.set_cif("c");
  row.set_se_uuid("s");
  row.set_mac_address("m");
  row.set_if_name("eth1");
  row.set_adapter("vmxnet3");
  Cif cif;
  // The parse succeeds because Cif has no required fields and the wire types agree. Nothing
  // signals that the bytes came from another type; number 4 and number 5 simply take on their
  // meaning in Cif.
  ASSERT_TRUE(cif.ParseFromString(row.SerializeAsString()));
  EXPECT_EQ(cif.adapter(), "eth1");
  EXPECT_THAT(cif.resources(), ElementsAre("vmxnet3"));

  // A string field sent as a varint stays unknown; the required field is still missing.
  APICEpgFilter filter;
  // 08 05 is field 1 with a varint where a string is declared. The parse returns false because
  // epg_name is still missing, not because of the wire type, and the message keeps what was read.
  EXPECT_FALSE(filter.ParseFromString(Unhex("08 05")));
  EXPECT_FALSE(filter.has_epg_name());
  EXPECT_EQ(Hex(filter.SerializePartialAsString()), "08 05");

  // Any non-zero varint reads true and is written back as 01.
  auto all = Parse("APICEpgAllTenantFilter", "08 02");
  // The cast is valid only when the class matches the type name passed to Parse().
  EXPECT_TRUE(static_cast<APICEpgAllTenantFilter&>(*all).all_tenants());
  // The original 02 is not preserved: a bool stores just true or false, and true is written as 01.
  EXPECT_EQ(Wire(*all), "08 01");
  auto flag = Parse("APICLifsRuntime", "60 02");
  EXPECT_TRUE(static_cast<APICLifsRuntime&>(*flag).auto_allocated());

  // Field-less messages keep everything they are given.
  auto txn = Parse("APICTransaction", "08 01 12 01 61");
  // APICTransaction declares no fields, so both records are unknown and come back byte for byte in
  // arrival order.
  EXPECT_EQ(Wire(*txn), "08 01 12 01 61");

  // Clear makes a set false absent again.
  APICLifsRuntime r;
  // Setting false still makes the field present, which is why the value alone cannot show what
  // Clear() does here.
  r.set_auto_allocated(false);
  EXPECT_TRUE(r.has_auto_allocated());
  r.Clear();
  EXPECT_FALSE(r.has_auto_allocated());
  EXPECT_FALSE(r.auto_allocated());
}

TEST(ApicEncoding, MergeAppendsListsAndOverwritesSetStrings) {
  // The target has a vdev that the source lacks, and both have a graph, so one merge shows a value
  // kept and a value replaced.
  auto target = Make("ApicVSPlacementReq",
                     R"(vdev: "d1" graph: "g1" lifs { lif: "l1" } network_rel { rel_key: "k1" })");
  auto source = Make("ApicVSPlacementReq",
                     R"(graph: "g2" lifs { lif: "l2" } lifs { lif: "l3" } network_rel { rel_key: "k2" })");
  // Merging through the base class requires both messages to have the same type.
  target->MergeFrom(*source);
  const auto& req = static_cast<const ApicVSPlacementReq&>(*target);
  EXPECT_EQ(req.vdev(), "d1");
  EXPECT_EQ(req.graph(), "g2");
  // One element from the target plus two from the source, with the target's element first and the
  // source's order unchanged.
  ASSERT_EQ(req.lifs_size(), 3);
  EXPECT_EQ(req.lifs(0).lif(), "l1");
  EXPECT_EQ(req.lifs(2).lif(), "l3");
  // network_rel is a list too, so the two rel_key values stay in separate elements and "k2" does
  // not overwrite "k1".
  ASSERT_EQ(req.network_rel_size(), 2);
  EXPECT_EQ(req.network_rel(1).rel_key(), "k2");

  // Repeated strings are appended like messages. The username is copied because it is set in the
  // source and absent in the target.
  ApicLogin a;
  a.add_apic_name("a");
  ApicLogin b;
  b.add_apic_name("b");
  b.set_apic_username("u");
  a.MergeFrom(b);
  EXPECT_THAT(a.apic_name(), ElementsAre("a", "b"));
  EXPECT_EQ(a.apic_username(), "u");
}

TEST(ApicEncoding, InvalidUtf8IsReportedUnderTheFieldNameAndKept) {
  kuv::infra::RouteProtobufLog();
  // The capture has to exist before the parse, as the error is logged while the bytes are being
  // read.
  kuv::testing::LogCapture capture;
  // 12 02 is field 2, se_uuid, with two bytes. FF and FE occur nowhere in valid UTF-8.
  const std::string wire = Unhex("12 02 FF FE");
  CIFTable row;
  // The partial parse is used because the other required fields are missing. Invalid UTF-8 in a
  // proto2 string is logged but does not make the parse fail.
  ASSERT_TRUE(row.ParsePartialFromString(wire));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "CIFTable.se_uuid"));
  // The bytes are neither replaced nor dropped, so a record with bad text passes through
  // unchanged.
  EXPECT_EQ(row.SerializePartialAsString(), wire);
}

// ---- apic_objects.proto -------------------------------------------------------------------

const std::vector<std::string> kObjectMessages = {
    "moBase", "aaaUser", "vnsCIf", "vnsRsCIfAtt", "vnsRtLIfCtxToLIf", "vnsRsLIfCtxToLIf", "fvSubnet",
    "fvRsCtx", "vnsRsLIfCtxToBD", "vnsSvcVip", "vnsLIfCtx", "vnsRsLDevCtxToLDev", "vnsLDevCtx",
    "vnsCMgmt", "vnsCCred", "vnsCCredSecret", "vnsCDev", "vnsRsALDevToDomP", "vnsRsMDevAtt",
    "vnsLDevVip", "fvTenant", "compDom", "faultInst", "vnsRsMetaIf", "vnsLIf", "vnsGraphInst",
    "vnsAbsGraph", "vnsAbsTermNodeCon", "vnsAbsTermNodeProv", "vnsAbsTermConn", "vnsAbsNode",
    "vnsRsNodeToMFunc", "vnsRsNodeToLDev", "vnsAbsFuncConn", "vnsAbsFuncCfg", "vnsAbsFolder",
    "vnsAbsParam", "vnsAbsConnection", "vnsRsAbsConnectionConns", "vnsNodeInst", "vnsFuncConnInst",
    "vnsRsConnToLIf", "polUni", "vnsRsMConnAtt", "vnsVDev", "vnsRsVIfToLIf", "vnsVConn",
    "vnsVEncapAsc", "vnsVGrp", "fvBD", "vzBrCP", "fvAEPg", "fvStCEp", "fvCEp", "vnsMDev",
    "vnsRsLdevIfToLDev", "vzRsSubjGraphAtt", "vzRsInTermGraphAtt", "fvStIp", "vmmCtrlrP", "fvIp",
    "aaaLogin", "imdata"};

TEST(ApicObjectsFile, FrameAndMessageOrder) {
  // The same name list drives the empty-message loop in the encoding test, so a message added to
  // it is covered there too.
  ExpectFileFrame(FileFrame{"apic_objects.proto", {"options.proto"}, kObjectMessages, {}},
                  FrameRules{.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                             .no_oneofs = true, .fields_in_number_order = true});
}

TEST(ApicObjectsFile, FieldRules) {
  const FileDescriptor* file = File("apic_objects.proto");
  ASSERT_NE(file, nullptr);
  // Only two defaults, one option, three required fields in the whole file.
  EXPECT_EQ(DeclaredDefaults(file), (std::map<std::string, std::string>{
                                        {"vnsCCred.name", "\"username\""},
                                        {"vnsCCredSecret.name", "\"password\""}}));
  EXPECT_EQ(OptionsInFile(file), (std::map<std::string, std::string>{
                                     {"vnsAbsNode.managed", "introduced_in=17.2.10,18.1.2"}}));
  EXPECT_EQ(RequiredInFile(file),
            (std::set<std::string>{"aaaUser.name", "aaaUser.pwd", "vnsCIf.vnicName"}));

  // Every field is a string or a message; 55 messages hold mo_base as field 1.
  const std::set<std::string> without_mo_base = {"moBase", "aaaUser", "vnsCMgmt", "vnsCCred",
                                                 "vnsCCredSecret", "faultInst", "polUni", "imdata"};
  // Counted separately so that the total is pinned too: 55 messages with mo_base and the 8
  // exceptions make up the 63 names in the list.
  int with_mo_base = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      // With no numeric, bool or enum field in the file, a varint on the wire cannot match a
      // declared field and always ends up unknown. The mismatch tests below build on this.
      EXPECT_TRUE(f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_MESSAGE)
          << f->name();
      if (f->name() == "mo_base") {
        EXPECT_EQ(f->number(), 1);
        EXPECT_EQ(f->message_type(), moBase::descriptor());
      }
    }
    const bool has = d->FindFieldByName("mo_base") != nullptr;
    // Inequality of two bools means exactly one is true: a message either has mo_base or is listed
    // as an exception. A new message without mo_base that is not listed gives false on both sides
    // and fails.
    EXPECT_NE(has, without_mo_base.count(d->name()) > 0);
    if (has) ++with_mo_base;
  }
  EXPECT_EQ(with_mo_base, 55);

  // Gaps: moBase skips 11 and 12; imdata skips 38 to 42.
  EXPECT_THAT(DeclaredNumbers(moBase::descriptor()),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15));
  std::vector<int> imdata_numbers = DeclaredNumbers(imdata::descriptor());
  // Must be an assertion, because the lines below index up to 38.
  ASSERT_EQ(imdata_numbers.size(), 39u);
  // Fields are declared in ascending number order, so the 37th being number 37 means that 1 to 37
  // have no gap. The two remaining fields are 43 and 44.
  EXPECT_EQ(imdata_numbers[36], 37);
  EXPECT_EQ(imdata_numbers[37], 43);
  EXPECT_EQ(imdata_numbers[38], 44);
  // Ties the generated constants to the names; the number list alone would not notice the last two
  // fields being exchanged.
  EXPECT_EQ(imdata::kFvRsCtxFieldNumber, 43);
  EXPECT_EQ(imdata::kVnsRsNodeToLdevsFieldNumber, 44);
  // Each imdata field holds a class of its own.
  std::set<const Descriptor*> held;
  for (int j = 0; j < imdata::descriptor()->field_count(); ++j) {
    EXPECT_TRUE(imdata::descriptor()->field(j)->is_repeated());
    // Descriptors are unique per type, so a set of 39 pointers from 39 fields means no type is
    // held twice.
    held.insert(imdata::descriptor()->field(j)->message_type());
  }
  EXPECT_EQ(held.size(), 39u);
  // The two lists of the interface-context relation hold its two ends.
  EXPECT_EQ(imdata::descriptor()->FindFieldByNumber(10)->message_type(), vnsRtLIfCtxToLIf::descriptor());
  // The two type names differ in one letter. Swapping them would leave 39 distinct types and pass
  // the check above, so each number is tied to its type here.
  EXPECT_EQ(imdata::descriptor()->FindFieldByNumber(15)->message_type(), vnsRsLIfCtxToLIf::descriptor());
}

TEST(ApicObjectsEncoding, ByteStrings) {
  // The text lists fields out of order in many rows to show that numbers decide the output. In the
  // moBase row uid (52, number 10) comes before configSt (72, number 14) and tDn (7A, number 15).
  // fvStCEp puts mac at number 4 and fvCEp at 3, hence 22 against 1A. Number 44 gives 44 * 8 + 2 =
  // 354, written E2 02. A name set to its default "username" is still written.
  const WireCase cases[] = {
      {"aaaUser", R"(name: "" pwd: "")", "0A 00 12 00"},
      {"aaaLogin", "mo_base {}", "0A 00"},
      {"aaaLogin", R"(buildTime: "b" version: "v" mo_base { name: "n" })",
       "0A 03 0A 01 6E 12 01 76 1A 01 62"},
      {"compDom", "mo_base {}", "0A 00"},
      {"vmmCtrlrP", R"(rootContName: "r")", "12 01 72"},
      {"faultInst", R"(code: "F1" changeSet: "c")", "0A 02 46 31 2A 01 63"},
      {"moBase", R"(tDn: "t" configSt: "s" uid: "u")", "52 01 75 72 01 73 7A 01 74"},
      {"vnsCCred", R"(name: "username")", "0A 08 75 73 65 72 6E 61 6D 65"},
      {"vnsCIf", R"(vnicName: "")", "12 00"},
      {"vnsCMgmt", R"(port: "443")", "1A 03 34 34 33"},
      {"vnsLDevVip", R"(managed: "m" vns_lifs {} dev {})", "4A 00 52 00 62 01 6D"},
      {"vnsLDevCtx", "ldev_ctx_to_ldev {} lif_ctxt {} lif_ctxt {}", "2A 00 32 00 32 00"},
      {"vnsLIfCtx", R"(svc_vip { addr: "a" } lif_ctxt {})", "1A 00 32 03 12 01 61"},
      {"fvSubnet", R"(ip: "")", "12 00"},
      {"fvBD", "mo_base {}", "0A 00"},
      {"fvStCEp", R"(mac: "m" type: "t")", "1A 01 74 22 01 6D"},
      {"fvCEp", R"(mac: "m")", "1A 01 6D"},
      {"vnsAbsParam", R"(key: "k" value: "v")", "12 01 6B 1A 01 76"},
      {"vnsAbsNode", R"(managed: "b" funcType: "a")", "12 01 61 3A 01 62"},
      {"vnsAbsTermNodeCon", "abs_term_conn {}", "12 00"},
      {"vnsAbsGraph", "abs_connections {} abs_term_node_prov {} abs_nodes {}", "1A 00 22 00 2A 00"},
      {"vnsGraphInst", R"(fault_inst { lc: "x" } ctrctDn: "c" graphDn: "g" scopeDn: "s" mo_base {})",
       "0A 00 12 01 73 1A 01 67 22 01 63 2A 03 22 01 78"},
      {"vnsRsConnToLIf", R"(stateQual: "q" tCl: "c")", "1A 01 63 2A 01 71"},
      {"vnsVDev", R"(id: "")", "12 00"},
      {"vnsNodeInst", "mo_base {}", "0A 00"},
      {"fvTenant", R"(abs_graphs {} ldev_ctxt {} vips {} uid: "" mo_base {})",
       "0A 00 12 00 1A 00 22 00 2A 00"},
      {"polUni", "tenant {}", "0A 00"},
      // imdata: one-byte tags up to field 15, two bytes from 16 on.
      {"imdata", "fv_tenants {}", "3A 00"},
      {"imdata", "vns_rs_lif_ctxt_lifs {}", "7A 00"},
      {"imdata", "fv_subnet {}", "82 01 00"},
      {"imdata", "subj_graph_att {}", "FA 01 00"},
      {"imdata", "fv_st_ip {}", "82 02 00"},
      {"imdata", "aaa_login {}", "AA 02 00"},
      {"imdata", "fv_rs_ctx {}", "DA 02 00"},
      {"imdata", "vns_rs_node_to_ldevs {}", "E2 02 00"},
  };
  for (const WireCase& c : cases) ExpectWire(c);

  // Declared defaults and required fields add no bytes by themselves, so each type is empty on the
  // wire until something is set.
  for (const std::string& type : kObjectMessages) {
    SCOPED_TRACE(type);
    std::unique_ptr<Message> m = Make(type, "");
    EXPECT_EQ(Wire(*m), "");
  }
}

TEST(ApicObjectsEncoding, CredentialNameDefaults) {
  // An unset name reads its declared default, yet it is neither present nor sent. The receiver
  // supplies the text from its own schema.
  vnsCCred cred;
  EXPECT_FALSE(cred.has_name());
  EXPECT_EQ(cred.name(), "username");
  EXPECT_EQ(cred.SerializeAsString(), "");
  vnsCCredSecret secret;
  EXPECT_EQ(secret.name(), "password");
  secret.set_name("other");
  // Clearing returns the field to the declared default, not to an empty string, and Clear() on the
  // whole message does the same below.
  secret.clear_name();
  EXPECT_FALSE(secret.has_name());
  EXPECT_EQ(secret.name(), "password");
  secret.set_name("other");
  secret.Clear();
  EXPECT_EQ(secret.name(), "password");

  // Set to its default text, the name is present and travels.
  cred.set_name("username");
  vnsCCred back;
  ASSERT_TRUE(back.ParseFromString(cred.SerializeAsString()));
  EXPECT_TRUE(back.has_name());

  // Writing through the mutable access leaves the shared default alone.
  vnsCCred changed;
  // The mutable string starts as a copy of the default, so appending gives "username-x" and not
  // "-x".
  changed.mutable_name()->append("-x");
  EXPECT_EQ(changed.name(), "username-x");
  EXPECT_EQ(vnsCCred().name(), "username");
  // The default also shows through an absent submessage: username() returns the default
  // credential, whose name reads the declared text.
  EXPECT_EQ(vnsLDevVip().username().name(), "username");

  // An absent source name does not reset the target.
  vnsCCred target;
  target.set_name("n");
  // Merging goes by presence. The source's getter would return "username", but its name is unset,
  // so "n" stays.
  target.MergeFrom(vnsCCred());
  EXPECT_EQ(target.name(), "n");
}

TEST(ApicObjectsEncoding, RequiredChains) {
  // Most rows turn on vnicName, the only required field of vnsCIf. A single empty element between
  // two good ones is enough to fail the list, and the gap still counts four levels down from
  // imdata through fv_tenants, vips, dev and cifs. An empty dev passes since it holds no
  // interface.
  const InitCase cases[] = {
      {"aaaUser", R"(name: "")", false},
      {"aaaUser", R"(pwd: "")", false},
      {"vnsCIf", R"(mo_base {} status: "up")", false},
      {"vnsCIf", R"(vnicName: "")", true},
      {"vnsCDev", "", true},
      {"vnsCDev", R"(cifs { vnicName: "a" } cifs {} cifs { vnicName: "c" })", false},
      {"vnsCDev", R"(cifs { vnicName: "a" } cifs { vnicName: "b" })", true},
      {"vnsLDevVip", R"(vns_lifs { fault_inst {} } mgmt {})", true},
      {"vnsLDevVip", "dev { cifs {} }", false},
      {"fvTenant", "vips { dev { cifs {} } }", false},
      {"fvTenant", "ldev_ctxt {} abs_graphs { abs_nodes {} } vips {}", true},
      {"polUni", "", true},
      {"polUni", "tenant { vips { dev { cifs {} } } }", false},
      {"imdata", "vns_ldev_vip { dev { cifs {} } }", false},
      {"imdata", "fv_tenants { vips { dev { cifs {} } } }", false},
      {"imdata", "fv_tenants { vips { dev {} } } vns_ldev_vip { vns_lifs {} }", true},
  };
  for (const InitCase& c : cases) ExpectInit(c);
}

TEST(ApicObjectsEncoding, UnknownAndMismatchedFields) {
  // moBase: 11 and 12 are unused, kept and written after field 15.
  auto base = Parse("moBase", "5A 01 61 7A 01 74 62 00");
  EXPECT_EQ(Wire(*base), "7A 01 74 5A 01 61 62 00");

  // A known number with a varint stays unknown; the field stays absent.
  auto cif = Parse("vnsCIf", "10 00");
  EXPECT_FALSE(cif->IsInitialized());
  EXPECT_EQ(Wire(*cif), "10 00");
  // The varint under number 8 came first and is written last, after funcType.
  auto node = Parse("vnsAbsNode", "40 01 12 01 61");
  EXPECT_EQ(Wire(*node), "12 01 61 40 01");
  auto param = Parse("vnsAbsParam", "10 05");
  EXPECT_FALSE(static_cast<vnsAbsParam&>(*param).has_key());
  EXPECT_EQ(Wire(*param), "10 05");
  // Here both records are known. The change of order comes from sorting by number alone: mo_base
  // before the string at number 2.
  auto rel = Parse("vzRsSubjGraphAtt", "12 01 61 0A 00");
  EXPECT_EQ(Wire(*rel), "0A 00 12 01 61");

  // imdata: 40 and 45 unused, kept after 44; field 7 as a varint makes no tenant.
  auto result = Parse("imdata", "C2 02 00 E2 02 00 EA 02 00 38 00");
  EXPECT_EQ(static_cast<imdata&>(*result).fv_tenants_size(), 0);
  EXPECT_EQ(Wire(*result), "E2 02 00 C2 02 00 EA 02 00 38 00");

  // Interleaved lists: each field appends in arrival order, written by number.
  auto mixed = Parse("imdata", "3A 04 12 02 74 31 0A 00 3A 04 12 02 74 32");
  const auto& data = static_cast<const imdata&>(*mixed);
  ASSERT_EQ(data.fv_tenants_size(), 2);
  EXPECT_EQ(data.fv_tenants(0).uid(), "t1");
  EXPECT_EQ(Wire(*mixed), "0A 00 3A 04 12 02 74 31 3A 04 12 02 74 32");

  // Classes of the same shape read each other's bytes.
  fvCEp ep;
  // Number 3 is mac in fvCEp and type in fvStCEp, so the address silently turns up as the type.
  // Parsing with the right class is up to the caller.
  ep.set_mac("aa:bb");
  fvStCEp st;
  ASSERT_TRUE(st.ParseFromString(ep.SerializeAsString()));
  EXPECT_EQ(st.type(), "aa:bb");
  EXPECT_FALSE(st.has_mac());
  fvSubnet subnet;
  // Number 2 is ip in one class and addr in the other, so here the value keeps a fitting meaning,
  // by coincidence of numbering.
  subnet.set_ip("10.0.0.0/24");
  fvIp ip;
  ASSERT_TRUE(ip.ParseFromString(subnet.SerializeAsString()));
  EXPECT_EQ(ip.addr(), "10.0.0.0/24");
}

TEST(ApicObjectsEncoding, RepeatedSingularMessagesMerge) {
  // Two abs_param records merge into one parameter.
  auto folder = Parse("vnsAbsFolder", "1A 03 12 01 61 1A 03 1A 01 62");
  const auto& f = static_cast<const vnsAbsFolder&>(*folder);
  EXPECT_EQ(f.abs_param().key(), "a");
  EXPECT_EQ(f.abs_param().value(), "b");
  EXPECT_EQ(Wire(*folder), "1A 06 12 01 61 1A 01 62");

  // Two mo_base records merge attribute by attribute; a string twice keeps the later one.
  auto inst = Parse("vnsNodeInst", "0A 06 0A 01 61 1A 01 64 0A 03 0A 01 62");
  const auto& n = static_cast<const vnsNodeInst&>(*inst);
  EXPECT_EQ(n.mo_base().name(), "b");
  EXPECT_EQ(n.mo_base().descr(), "d");
}

TEST(ApicObjectsEncoding, MergeKeepsTargetFirst) {
  // tenant is a single message on both sides, so the merge goes into it: mo_base is combined
  // attribute by attribute, while vips is extended.
  auto target =
      Make("polUni", R"(tenant { uid: "t" mo_base { dn: "d" } vips { funcType: "1" } ldev_ctxt {} })");
  auto source = Make("polUni", R"(tenant { mo_base { name: "n" } vips { funcType: "2" } abs_graphs {} })");
  target->MergeFrom(*source);
  const fvTenant& t = static_cast<const polUni&>(*target).tenant();
  // The source sets no uid, so the target's value is kept.
  EXPECT_EQ(t.uid(), "t");
  EXPECT_EQ(t.mo_base().dn(), "d");
  EXPECT_EQ(t.mo_base().name(), "n");
  // Elements of a list are never matched up by content. The vips stay separate, the target's
  // first.
  ASSERT_EQ(t.vips_size(), 2);
  EXPECT_EQ(t.vips(0).functype(), "1");
  EXPECT_EQ(t.vips(1).functype(), "2");
  EXPECT_EQ(t.ldev_ctxt_size(), 1);
  EXPECT_EQ(t.abs_graphs_size(), 1);

  vnsCDev dev;
  dev.add_cifs()->set_vnicname("a");
  vnsCDev more;
  more.add_cifs()->set_vnicname("b");
  more.add_cifs()->set_vnicname("c");
  // No key is compared here either: one interface plus two gives three, and index 0 is still the
  // target's.
  dev.MergeFrom(more);
  ASSERT_EQ(dev.cifs_size(), 3);
  EXPECT_EQ(dev.cifs(0).vnicname(), "a");

  // A set empty string of the source still replaces the target's.
  vnsVDev vdev;
  // Both fields are set first, so that the merge can be seen to change one and leave the other.
  vdev.set_id("i");
  vdev.set_tndn("x");
  vnsVDev only_tn;
  only_tn.set_tndn("");
  // tnDn is present in the source with empty text. Presence decides, so "x" is replaced by "",
  // while the unset id leaves "i" in place.
  vdev.MergeFrom(only_tn);
  EXPECT_EQ(vdev.id(), "i");
  EXPECT_TRUE(vdev.has_tndn());
  EXPECT_EQ(vdev.tndn(), "");
}

TEST(ApicObjectsEncoding, InvalidUtf8IsReportedUnderTheFieldNameAndKept) {
  kuv::infra::RouteProtobufLog();
  struct Case {
    const char* type;
    const char* hex;
    const char* field;
  };
  // Each row puts bad bytes into a different message. FF is never valid in UTF-8. C3 opens a
  // two-byte sequence, but 28 is not a continuation byte. The key gives the field: 1A is number 3,
  // 12 number 2 and 0A number 1.
  const Case cases[] = {
      {"vnsVGrp", "1A 01 FF", "vnsVGrp.priKey"},
      {"fvTenant", "12 02 C3 28", "fvTenant.uid"},
      {"moBase", "0A 01 FF", "moBase.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Created anew for every row and before its parse, so that each row is checked against its own
    // log output.
    kuv::testing::LogCapture capture;
    std::unique_ptr<Message> m = Parse(c.type, c.hex);
    EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, c.field));
    // Writing gives back the exact input, so the report has no effect on the stored data.
    EXPECT_EQ(Wire(*m), c.hex);
  }
}

}  // namespace
