// The shared vocabulary of common.proto: object types and the other enums, the
// framing trailer, worked encodings, defaults, initialization and the option
// values that the configuration layer reads from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "infra/logging.h"
#include "options.pb.h"
#include "schema_manifest.h"
#include "schema_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// ---- Object types -------------------------------------------------------------

TEST(CommonObjectTypes, ValidityFollowsTheRuns) {
  // The samples lie at the ends of runs or inside them. FirstAndLastNameOfEveryRun later covers
  // every number of every run.
  for (int n : {1001, 1042, 1500, 1537, 2001, 2156, 3001, 3027, 3050, 3051, 3502, 3513, 3525,
                3530, 4000}) {
    EXPECT_TRUE(KuvObjectType_IsValid(n)) << n;
  }
  // These numbers fall into the gaps, often right beside a run: 1008 sits between DNSPOLICY at
  // 1007 and IPADDRGROUP at 1009. Zero, -1 and 4001 lie outside the enum's whole span.
  for (int n : {0, 1008, 1030, 1043, 1499, 1529, 1530, 2002, 2016, 2042, 2064, 2075, 3019, 3028,
                3049, 3052, 3501, 3514, 3524, 3531, 3999, 4001, -1}) {
    EXPECT_FALSE(KuvObjectType_IsValid(n)) << n;
  }
  const EnumDescriptor* d = KuvObjectType_descriptor();
  // This total counts names, not the span of numbers. It is matched again below by adding up the
  // lengths of the runs.
  EXPECT_EQ(d->value_count(), 261);
  EXPECT_EQ(KuvObjectType_MIN, 1001);
  EXPECT_EQ(KuvObjectType_MAX, 4000);
  // ARRAYSIZE is the highest number plus one, so an array of that size can be indexed by any
  // object type. It is far larger than the 261 declared values because it spans the gaps.
  EXPECT_EQ(KuvObjectType_ARRAYSIZE, 4001);
  // Declared in increasing number order, without aliases.
  for (int i = 1; i < d->value_count(); ++i) {
    // The strict comparison does two jobs: equal neighbours would be aliases, and a smaller number
    // would be out of order. Either one fails here.
    EXPECT_LT(d->value(i - 1)->number(), d->value(i)->number()) << d->value(i)->name();
  }
  EXPECT_EQ(d->value(0)->name(), "VIRTUALSERVICE");
  EXPECT_EQ(d->value(260)->name(), "MAXOBJECTS");
}

TEST(CommonObjectTypes, FirstAndLastNameOfEveryRun) {
  // A dropped or doubled name inside a run shifts its last number.
  const std::vector<std::pair<int, const char*>> ends = {
      {1001, "VIRTUALSERVICE"},
      {1007, "DNSPOLICY"},
      {1009, "IPADDRGROUP"},
      {1016, "VSRAVIZEVIZOSET"},
      {1017, "TENANT"},
      {1029, "GSLBSERVICE"},
      {1031, "GSLBSERVICERUNTIME"},
      {1042, "GSLBSERVICERUNTIMEBATCH"},
      {1500, "SERVICEENGINE"},
      {1507, "CONTROLLERNODE"},
      {1528, "GLBMGRWARMSTART"},
      {1531, "IPAMDNSRECORD"},
      {1537, "GSLBSITEOPSRESYNC"},
      {2001, "TCPSTATRUNTIME"},
      {2017, "UDPSTATRUNTIME"},
      {2041, "DNSPOLICYINTERNAL"},
      {2043, "CONNECTIONDUMPRUNTIME"},
      {2056, "SEVM"},
      {2063, "DNSPOLICYSTATS"},
      {2065, "METRICSSESTATS"},
      {2074, "NETWORKSECURITYPOLICYDETAIL"},
      {2076, "SERVERRUNTIME"},
      {2104, "REBALANCE"},
      {2123, "MIGRATEALL"},
      {2149, "SHARD"},
      {2156, "IP6ROUTETABLERUNTIME"},
      {3001, "SERESOURCEPROTO"},
      {3018, "VIHOSTRESOURCES"},
      {3020, "CLOUDCONNECTOR"},
      {3027, "PLACEMENTGLOBALS"},
      {3050, "APICCONFIGURATION"},
      {3051, "CIFTABLE"},
      {3502, "APICTRANSACTION"},
      {3513, "APICVMMDOMAINS"},
      {3525, "NSXCONFIGURATION"},
      {3530, "NSXAGENTINTERNALCLI"},
      {4000, "MAXOBJECTS"},
  };
  // Each end is checked in both directions, from number to name and from name to number. A name
  // inserted or lost inside a run moves the last name to another number, so testing the two ends
  // is enough to notice it.
  for (const auto& [number, name] : ends) {
    EXPECT_EQ(KuvObjectType_Name(static_cast<KuvObjectType>(number)), name) << number;
    KuvObjectType parsed;
    // parsed has no initial value, so the test must stop here if the name is not recognised.
    ASSERT_TRUE(KuvObjectType_Parse(name, &parsed)) << name;
    EXPECT_EQ(parsed, number) << name;
  }
  // Both ends of a pair are included. A run of one number, such as 2001 or 4000, repeats it.
  const std::vector<std::pair<int, int>> runs = {
      {1001, 1007}, {1009, 1029}, {1031, 1042}, {1500, 1528}, {1531, 1537}, {2001, 2001},
      {2017, 2041}, {2043, 2063}, {2065, 2074}, {2076, 2156}, {3001, 3018}, {3020, 3027},
      {3050, 3051}, {3502, 3513}, {3525, 3530}, {4000, 4000}};
  int total = 0;
  for (const auto& [first, last] : runs) {
    for (int n = first; n <= last; ++n) EXPECT_TRUE(KuvObjectType_IsValid(n)) << n;
    // The + 1 counts both ends: 1001 to 1007 gives 7 types.
    total += last - first + 1;
  }
  // The sum equals value_count, and ValidityFollowsTheRuns shows that there are no aliases. Every
  // number in the runs is valid, so the two facts together leave no room for a declared type
  // outside them.
  EXPECT_EQ(total, 261);
}

// ---- Small enums ----------------------------------------------------------------

struct EnumNumbers {
  const EnumDescriptor* descriptor;
  // The generated validity function is kept beside the descriptor so that both are tested against
  // the same numbers.
  bool (*is_valid)(int);
  std::vector<int> numbers;  // in declaration order
  // These are probes next to the declared numbers and in their gaps, not a complete list.
  std::vector<int> invalid;
};

TEST(CommonEnums, NumbersInDeclarationOrderAndValidity) {
  // Several enums start at 1, and for them 0 is among the invalid probes. Their unset fields
  // therefore read as a nonzero number, since proto2 falls back to the first declared value.
  // OperationalState runs from 0 to 16 and then jumps to 25, so its probes include 17 and 24.
  const std::vector<EnumNumbers> cases = {
      {ConnectionType_descriptor(), ConnectionType_IsValid, {0, 1, 2}, {3}},
      {Hypervisor_descriptor(), Hypervisor_IsValid, {0, 1, 2, 3, 4}, {5}},
      {ImageFormat_descriptor(), ImageFormat_IsValid, {1, 2, 3, 4, 5, 6}, {0, 7}},
      {TagType_descriptor(), TagType_IsValid, {0, 1, 2}, {3}},
      {IpAddrMode_descriptor(), IpAddrMode_IsValid, {0, 1, 2, 3}, {4}},
      {ProtocolType_descriptor(), ProtocolType_IsValid, {0, 1, 2, 3}, {4}},
      {HTTPProtocol_descriptor(), HTTPProtocol_IsValid, {0, 1}, {2}},
      {HTTPMethod_descriptor(), HTTPMethod_IsValid, {0, 1, 2, 3, 4, 5, 6, 7}, {8}},
      {HTTPVersion_descriptor(), HTTPVersion_IsValid, {0, 1, 2}, {3}},
      {HTTPRedirectStatusCode_descriptor(), HTTPRedirectStatusCode_IsValid, {301, 302, 307},
       {0, 303, 308}},
      {HTTPLocalResponseStatusCode_descriptor(), HTTPLocalResponseStatusCode_IsValid,
       {200, 403, 404, 429}, {0, 302, 500}},
      {MatchCase_descriptor(), MatchCase_IsValid, {0, 1}, {2}},
      {MatchOperation_descriptor(), MatchOperation_IsValid, {0, 1}, {2}},
      {HdrMatchOperation_descriptor(), HdrMatchOperation_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {0, 11}},
      {StringOperation_descriptor(), StringOperation_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {0, 11}},
      {QueryMatchOperation_descriptor(), QueryMatchOperation_IsValid, {1}, {0, 2}},
      {AdminState_descriptor(), AdminState_IsValid, {0, 1}, {2}},
      {OperationalState_descriptor(), OperationalState_IsValid,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 25}, {17, 24, 26}},
      {ConfigurationState_descriptor(), ConfigurationState_IsValid,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {15, 16, 25}},
      {Privilege_descriptor(), Privilege_IsValid, {0, 1, 2}, {3}},
      {ResourceCategory_descriptor(), ResourceCategory_IsValid, {0, 1, 2, 3, 4, 5}, {6}},
      {PoolAction_descriptor(), PoolAction_IsValid, {1, 2}, {0, 3}},
      {HTTPPolicyVar_descriptor(), HTTPPolicyVar_IsValid,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 14}},
      {CloudType_descriptor(), CloudType_IsValid, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12},
       {4, 13}},
      {SeVerNum_descriptor(), SeVerNum_IsValid, {1, 2}, {0, 3}},
      {AutoScaleAction_descriptor(), AutoScaleAction_IsValid, {0, 1}, {2}},
      {CONSTANTS_descriptor(), CONSTANTS_IsValid, {1500}, {0, 1499, 1501}},
      {CloudDeprecated_descriptor(), CloudDeprecated_IsValid, {9999999}, {0}},
      {ApicContext_descriptor(), ApicContext_IsValid, {111, 222}, {0, 112, 221}},
      {ActiveStandbySeTag_descriptor(), ActiveStandbySeTag_IsValid, {1, 2}, {0, 3}},
      {Protocol_descriptor(), Protocol_IsValid, {1, 6, 17}, {0, 58}},
      {ContainerType_descriptor(), ContainerType_IsValid, {1, 2, 3}, {0, 4}},
  };
  for (const EnumNumbers& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    std::vector<int> declared;
    for (int i = 0; i < c.descriptor->value_count(); ++i) {
      declared.push_back(c.descriptor->value(i)->number());
    }
    // The vectors are compared in order, so moving a value fails even when the set of numbers is
    // unchanged. Order matters because the first declared value is the fallback for a field
    // without a default.
    EXPECT_EQ(declared, c.numbers);
    for (int n : c.numbers) EXPECT_TRUE(c.is_valid(n)) << n;
    for (int n : c.invalid) EXPECT_FALSE(c.is_valid(n)) << n;
  }
  // The highest numbers are 307 and 429, and ARRAYSIZE is one more in each case. The size says
  // nothing about how many codes exist: there are three and four.
  EXPECT_EQ(HTTPRedirectStatusCode_ARRAYSIZE, 308);
  EXPECT_EQ(HTTPLocalResponseStatusCode_ARRAYSIZE, 430);
  EXPECT_EQ(HTTPLocalResponseStatusCode_MIN, 200);
  // These two constants match the single numbers that CONSTANTS and CloudDeprecated accept in the
  // table above.
  EXPECT_EQ(DEFAULT_MTU, 1500);
  EXPECT_EQ(CLOUD_CLOUDSTACK, 9999999);
}

TEST(CommonEnums, ConfigurationStateMirrorsOperationalStateByName) {
  const EnumDescriptor* config = ConfigurationState_descriptor();
  const EnumDescriptor* oper = OperationalState_descriptor();
  // 14 is the last ConfigurationState number. OperationalState goes on to 16 and 25, so the
  // agreement holds for the shared range and a conversion by number works for certain in one
  // direction only.
  for (int n = 0; n <= 14; ++n) {
    const std::string name = config->FindValueByNumber(n)->name();
    // rfind with position 0 can match only at the start, so this is a prefix test. It must pass
    // before the next line removes seven characters, the length of "CONFIG_". For number 0,
    // CONFIG_UP becomes OPER_UP.
    ASSERT_EQ(name.rfind("CONFIG_", 0), 0u) << name;
    EXPECT_EQ("OPER_" + name.substr(7), oper->FindValueByNumber(n)->name());
  }
}

// ---- Framing trailer ---------------------------------------------------------------

// The trailer that describes a NullObj: field 60000 "common.proto", field 60001
// "NullObj", both length-delimited.
std::string NullObjTrailer() {
  // The tag of field 60000 with wire type 2 is 60000 * 8 + 2 = 480002. Split into groups of seven
  // bits from the low end it is 02, 26, 1D in hex, and the continuation bit turns the first two
  // into 82 and A6. Field 60001 adds 8, which changes only the first byte, to 8A. The byte after
  // each tag is the text length: 12 and 7.
  return Bytes({0x82, 0xA6, 0x1D, 0x0C}) + "common.proto" + Bytes({0x8A, 0xA6, 0x1D, 0x07}) +
         "NullObj";
}

TEST(CommonFraming, DescriptionOfNullObjIsTheHandBuiltTrailer) {
  PBDescription description;
  description.set_file_name("common.proto");
  description.set_type_name("NullObj");
  const std::string trailer = NullObjTrailer();
  // The two tags with their lengths take 4 bytes each, and the texts take 12 and 7, which makes
  // 27.
  ASSERT_EQ(trailer.size(), 27u);
  EXPECT_EQ(description.SerializeAsString(), trailer);

  // The file name is the one the file registers under.
  EXPECT_EQ(NullObj::descriptor()->file()->name(), "common.proto");
  EXPECT_EQ(NullObj::descriptor()->name(), "NullObj");

  // A framed NullObj is the trailer alone; read back as NullObj it keeps the two
  // fields as unknown and writes them back unchanged.
  EXPECT_EQ(NullObj().SerializeAsString(), "");
  NullObj parsed;
  // NullObj has no field of its own, so the strict parse succeeds and both trailer fields land in
  // the unknown set in the order they were read.
  ASSERT_TRUE(parsed.ParseFromString(trailer));
  const UnknownFieldSet& unknown = Unknown(parsed);
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 60000);
  EXPECT_EQ(unknown.field(0).length_delimited(), "common.proto");
  EXPECT_EQ(unknown.field(1).number(), 60001);
  EXPECT_EQ(unknown.field(1).length_delimited(), "NullObj");
  EXPECT_EQ(parsed.SerializeAsString(), trailer);

  PBDescription read;
  ASSERT_TRUE(read.ParseFromString(trailer));
  EXPECT_EQ(read.file_name(), "common.proto");
  EXPECT_EQ(read.type_name(), "NullObj");
}

TEST(CommonFraming, TrailerSurvivesAReadOfTheDescribedType) {
  TimeStamp ts;
  ts.set_secs(1);
  ts.set_usecs(500000);
  PBDescription description;
  description.set_file_name("common.proto");
  description.set_type_name("TimeStamp");
  // Appending one serialized message to another yields a stream that any message type can read,
  // each taking the numbers it knows. This works here because TimeStamp and PBDescription share no
  // field number.
  const std::string framed = ts.SerializeAsString() + description.SerializeAsString();

  TimeStamp parsed;
  ASSERT_TRUE(parsed.ParseFromString(framed));
  EXPECT_EQ(parsed.secs(), 1);
  EXPECT_EQ(parsed.usecs(), 500000);
  EXPECT_EQ(Unknown(parsed).field_count(), 2);
  // Known fields first, the trailer last: re-serializing gives the framed string.
  EXPECT_EQ(parsed.SerializeAsString(), framed);

  // The whole framed string read as a description names the type; the message's
  // own fields become unknown fields of the description.
  PBDescription read;
  // PBDescription has just two required fields, both in the trailer, so the strict parse succeeds
  // without knowing the type of the framed message. secs and usecs become its two unknown fields.
  ASSERT_TRUE(read.ParseFromString(framed));
  EXPECT_EQ(read.type_name(), "TimeStamp");
  EXPECT_EQ(Unknown(read).field_count(), 2);

  // A second trailer for another type: the last one names the type.
  const std::string twice = parsed.SerializeAsString() + NullObjTrailer();
  // read is used a second time. ParseFromString clears the message before reading, so nothing from
  // the first parse remains.
  ASSERT_TRUE(read.ParseFromString(twice));
  EXPECT_EQ(read.file_name(), "common.proto");
  EXPECT_EQ(read.type_name(), "NullObj");
}

TEST(CommonFraming, StringWithoutTrailerIsNoDescription) {
  TimeStamp ts;
  ts.set_secs(7);
  ts.set_usecs(0);
  // Both an empty string and an ordinary message without a trailer must be rejected. usecs is set
  // to 0 explicitly because a TimeStamp with secs alone is not initialized.
  for (const std::string& wire : {std::string(), ts.SerializeAsString()}) {
    PBDescription read;
    // file_name and type_name are required, so a false result from the strict parse shows that the
    // description is absent. The partial parse below accepts the same bytes, and a caller using it
    // has to check IsInitialized itself.
    EXPECT_FALSE(read.ParseFromString(wire));
    PBDescription partial;
    ASSERT_TRUE(partial.ParsePartialFromString(wire));
    EXPECT_FALSE(partial.IsInitialized());
    EXPECT_FALSE(partial.has_file_name());
    EXPECT_FALSE(partial.has_type_name());
  }
  PBDescription only_file;
  // Half a trailer is not enough either: the file name without the type name leaves the
  // description uninitialized.
  only_file.set_file_name("common.proto");
  EXPECT_FALSE(only_file.IsInitialized());
}

TEST(CommonFraming, InvalidUtf8InTheTrailerIsLoggedAndKept) {
  // Routing and capture are both set up before the parse, because the expected message is written
  // to the log while the bytes are being read.
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  // FF and FE cannot occur in valid UTF-8. The two length bytes are correct, so the framing itself
  // is intact and the text alone is at fault.
  const std::string wire = Bytes({0x82, 0xA6, 0x1D, 0x02, 0xFF, 0xFE, 0x8A, 0xA6, 0x1D, 0x01, 'T'});
  PBDescription read;
  // In proto2 a string with invalid UTF-8 does not fail the parse. The bytes are kept as received
  // and written back unchanged, and the log entry that names the field is the visible sign.
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.file_name(), Bytes({0xFF, 0xFE}));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "PBDescription.file_name"));
  EXPECT_EQ(read.SerializeAsString(), wire);
}

TEST(CommonFraming, EmptyRecordsKeepUnknownFieldsUntilCleared) {
  // These are field 1 with the varint 5 and field 2 with "x". VoidResponse and NullObj declare
  // neither, so the content lives in the unknown fields alone.
  const std::string extra = Bytes({0x08, 0x05, 0x12, 0x01, 'x'});
  VoidResponse v;
  ASSERT_TRUE(v.ParseFromString(extra));
  // Copy construction, MergeFrom and, further down, CopyFrom must all carry the unknown fields
  // along. A record that looks empty may still have content to pass on.
  VoidResponse copy(v);
  EXPECT_EQ(copy.SerializeAsString(), extra);
  VoidResponse merged;
  merged.MergeFrom(v);
  EXPECT_EQ(merged.SerializeAsString(), extra);
  v.Clear();
  EXPECT_EQ(v.SerializeAsString(), "");

  NullObj n;
  ASSERT_TRUE(n.ParseFromString(extra));
  NullObj n_copy;
  n_copy.CopyFrom(n);
  EXPECT_EQ(n_copy.SerializeAsString(), extra);
  n_copy.Clear();
  EXPECT_EQ(n_copy.ByteSizeLong(), 0u);
}

// The trailer and the saved-object record rely on numbers that no other message
// field of any schema uses.
TEST(CommonFraming, ReservedFieldNumbersBelongToTheirOwnersAlone) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // The lambda calls itself for nested messages. It needs a named std::function for that, because
  // a lambda stored in an auto variable cannot use its own name.
  std::function<void(const google::protobuf::Descriptor*)> visit =
      [&](const google::protobuf::Descriptor* m) {
        for (int i = 0; i < m->field_count(); ++i) {
          const int n = m->field(i)->number();
          // A message with a field of its own under 60000 or 60001 would take the trailer for its
          // data, or fail to read it, instead of keeping it as unknown fields.
          if (n == 60000 || n == 60001) {
            EXPECT_EQ(m->full_name(), "PBDescription") << m->field(i)->name();
          }
          // The same exclusivity applies to 50000 to 50003, the four numbers that
          // BaseObjectRuntime is written with in the encoding examples below.
          if (n >= 50000 && n <= 50003) {
            EXPECT_EQ(m->full_name(), "BaseObjectRuntime") << m->field(i)->name();
          }
        }
        for (int i = 0; i < m->nested_type_count(); ++i) visit(m->nested_type(i));
      };
  // The list of schema files drives the walk, so a schema added there is covered without a change
  // here. Messages are visited at all nesting levels. Extensions declared in a file are not
  // visited.
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    const auto* file = pool->FindFileByName(std::string(f.name));
    ASSERT_NE(file, nullptr) << f.name;
    for (int i = 0; i < file->message_type_count(); ++i) visit(file->message_type(i));
  }
}

// ---- Encodings -----------------------------------------------------------------------

struct Encoding {
  const char* what;
  // The function returns a reference, so the message it names must outlive the call. The test
  // keeps all its messages as local variables for that reason.
  std::function<const google::protobuf::Message&()> build;
  std::string wire;
};

TEST(CommonEncodings, WorkedExamples) {
  TimeStamp ts;
  ts.set_secs(1);
  // 500000 takes three varint bytes. Its seven-bit groups from the low end are 20, 42 and 1E in
  // hex, and the continuation bit on the first two gives A0 C2 1E.
  ts.set_usecs(500000);
  PortRange ports;
  ports.set_start(80);
  ports.set_end(80);
  HTTPLocalFile file;
  file.set_content_type("text/html");
  file.set_file_content("");
  GeoLocation geo;
  // 1.5 is exact in binary, so the expected bytes do not depend on rounding. A float is written as
  // four bytes with the lowest first, which turns 3FC00000 into 00 00 C0 3F.
  geo.set_latitude(1.5f);
  ServerFilter filter;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten bytes: nine
  // times FF and a final 01. The assert counter further down behaves the same way.
  filter.set_server_mask(-1);
  IpAddrPort endpoint;
  // The host address is left out on purpose: port is the required part, so this record is
  // complete.
  endpoint.set_port(80);
  PoolUpdate update;
  update.set_action(POOL_ACTION_DELETED);
  update.set_obj_uuid("ab");
  update.add_server_ips("1.1.1.1");
  update.add_server_ips("2");
  DeleteFilter del;
  // False is also the declared default. Because it was set explicitly it is still written, as 08
  // 00, and a receiver can tell it from a filter that was left unset.
  del.set_force_delete(false);
  CustomParams params;
  params.set_name("n");
  params.set_is_sensitive(false);
  SeAssertStatEntry asserts;
  asserts.set_assert_type_cnt(-1);
  BaseObjectRuntime base;
  base.set_uuid("u");
  base.set_name("n");
  base.set_slug("s");
  base.set_tenant_uuid("t");
  Tag tag;
  tag.set_value("v");
  // The type has the number 0 but is not the default, which is USER_DEFINED. Leaving out the zero
  // would change the tag's type on the receiving side, so 10 00 must appear.
  tag.set_type(KUV_DEFINED);

  // The lambdas capture the messages by reference and declare auto& as the return type. Without it
  // they would return copies, and the reference handed on by std::function would dangle.
  const std::vector<Encoding> cases = {
      {"TimeStamp 1 s 500000 us", [&]() -> auto& { return ts; },
       Bytes({0x08, 0x01, 0x10, 0xA0, 0xC2, 0x1E})},
      {"PortRange 80-80", [&]() -> auto& { return ports; }, Bytes({0x08, 0x50, 0x10, 0x50})},
      {"HTTPLocalFile with empty content", [&]() -> auto& { return file; },
       Bytes({0x0A, 0x09}) + "text/html" + Bytes({0x12, 0x00})},
      {"GeoLocation latitude 1.5", [&]() -> auto& { return geo; },
       Bytes({0x0D, 0x00, 0x00, 0xC0, 0x3F})},
      {"ServerFilter mask -1", [&]() -> auto& { return filter; },
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"IpAddrPort port only", [&]() -> auto& { return endpoint; }, Bytes({0x10, 0x50})},
      {"PoolUpdate deleted", [&]() -> auto& { return update; },
       Bytes({0x08, 0x02, 0x12, 0x02, 'a', 'b', 0x1A, 0x07}) + "1.1.1.1" +
           Bytes({0x1A, 0x01, '2'})},
      {"DeleteFilter false set", [&]() -> auto& { return del; }, Bytes({0x08, 0x00})},
      {"CustomParams explicit false", [&]() -> auto& { return params; },
       Bytes({0x0A, 0x01, 'n', 0x18, 0x00})},
      {"SeAssertStatEntry count -1", [&]() -> auto& { return asserts; },
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"BaseObjectRuntime three-byte tags", [&]() -> auto& { return base; },
       Bytes({0x82, 0xB5, 0x18, 0x01, 'u', 0x8A, 0xB5, 0x18, 0x01, 'n', 0x92, 0xB5, 0x18, 0x01,
              's', 0x9A, 0xB5, 0x18, 0x01, 't'})},
      {"Tag with type 0", [&]() -> auto& { return tag; },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x00})},
  };
  for (const Encoding& c : cases) {
    SCOPED_TRACE(c.what);
    const google::protobuf::Message& m = c.build();
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(m.SerializeAsString(), c.wire);
    // New creates an empty message of the same concrete type and gives it to the caller, so the
    // unique_ptr owns it. The expected bytes are then parsed and written again, which tests
    // reading separately from building.
    std::unique_ptr<google::protobuf::Message> back(m.New());
    ASSERT_TRUE(back->ParseFromString(c.wire));
    EXPECT_EQ(back->SerializeAsString(), c.wire);
  }
}

TEST(CommonEncodings, EmptyRecordsWriteNothing) {
  // Declared defaults are not written. TenantConfiguration has two booleans that read true and
  // vCenterDefaults a default network name, yet both serialize to nothing.
  EXPECT_EQ(OperationalStatus().SerializeAsString(), "");
  EXPECT_EQ(ServerFilter().SerializeAsString(), "");
  EXPECT_EQ(SeNetworkSubnet().SerializeAsString(), "");
  EXPECT_EQ(SeAssertStatEntry().SerializeAsString(), "");
  EXPECT_EQ(TenantConfiguration().SerializeAsString(), "");
  EXPECT_EQ(vCenterDefaults().SerializeAsString(), "");
  EXPECT_EQ(DeleteFilter().SerializeAsString(), "");
  // These records are valid while empty because none of them has a required field. An embedded
  // message still brings its own requirements once it is present, as CommonInitialization shows.
  EXPECT_TRUE(OperationalStatus().IsInitialized());
  EXPECT_TRUE(ServerFilter().IsInitialized());
  EXPECT_TRUE(SeNetworkSubnet().IsInitialized());
  EXPECT_TRUE(SeAssertStatEntry().IsInitialized());
  EXPECT_TRUE(DeleteFilter().IsInitialized());
  EXPECT_TRUE(GeoLocation().IsInitialized());
  EXPECT_TRUE(TenantRuntime().IsInitialized());
  EXPECT_TRUE(TenantDbExtension().IsInitialized());
}

TEST(CommonEncodings, OutOfRangeValuesAreStoredUnchecked) {
  // The schema gives port start the range "1-65535", but that is an option on the descriptor and
  // the generated code does not enforce it. 0 and 70000 pass through setter, serializer and
  // parser, so range checks belong to the code that reads the options.
  PortRange ports;
  ports.set_start(0);
  ports.set_end(70000);
  PortRange back;
  ASSERT_TRUE(back.ParseFromString(ports.SerializeAsString()));
  EXPECT_EQ(back.start(), 0u);
  EXPECT_EQ(back.end(), 70000u);

  GeoLocation geo;
  // The same goes for the other limits on this record: latitude has the range -90 to 90 and name a
  // string length of 128, while 120 and 200 characters come back unchanged.
  geo.set_latitude(120.0f);
  geo.set_name(std::string(200, 'n'));
  GeoLocation geo_back;
  ASSERT_TRUE(geo_back.ParseFromString(geo.SerializeAsString()));
  EXPECT_EQ(geo_back.latitude(), 120.0f);
  EXPECT_EQ(geo_back.name().size(), 200u);
}

TEST(CommonEncodings, MergeOfPoolUpdatesAppendsServersAndReplacesSetScalars) {
  PoolUpdate target;
  target.set_action(POOL_ACTION_UPDATED);
  target.set_obj_uuid("pool-a");
  target.set_vrf_uuid("vrf-a");
  target.add_server_ips("1");
  // The source leaves obj_uuid unset although it is required. MergeFrom does not check for that,
  // and it copies only what is set, so both identifiers of the target survive.
  PoolUpdate source;
  source.set_action(POOL_ACTION_DELETED);
  source.add_server_ips("2");
  source.add_server_ips("3");
  target.MergeFrom(source);
  EXPECT_EQ(target.action(), POOL_ACTION_DELETED);
  EXPECT_EQ(target.obj_uuid(), "pool-a");
  EXPECT_EQ(target.vrf_uuid(), "vrf-a");
  // Repeated fields are appended, never replaced. An update meant to shrink the server list cannot
  // be expressed by a merge.
  EXPECT_THAT(target.server_ips(), ::testing::ElementsAre("1", "2", "3"));
}

TEST(CommonEncodings, TenantRuntimeAndDbExtensionReadEachOther) {
  TenantRuntime runtime;
  runtime.set_macro_in_progress(3);
  runtime.set_tenant_force_delete_in_progress(true);
  TenantDbExtension ext;
  // Wire data carries no type name, so bytes written by one record can be read by the other as
  // long as numbers and types agree. The empty unknown set below proves that every field found its
  // counterpart.
  ASSERT_TRUE(ext.ParseFromString(runtime.SerializeAsString()));
  EXPECT_EQ(ext.macro_in_progress(), 3u);
  EXPECT_TRUE(ext.tenant_force_delete_in_progress());
  EXPECT_TRUE(Unknown(ext).empty());
  TenantRuntime again;
  ASSERT_TRUE(again.ParseFromString(ext.SerializeAsString()));
  EXPECT_EQ(again.SerializeAsString(), runtime.SerializeAsString());

  // Same fields, numbers, types, defaults and options: the descriptors differ
  // in the message name only.
  google::protobuf::DescriptorProto a;
  google::protobuf::DescriptorProto b;
  TenantRuntime::descriptor()->CopyTo(&a);
  TenantDbExtension::descriptor()->CopyTo(&b);
  a.clear_name();
  b.clear_name();
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
}

// ---- Unknown enum numbers -------------------------------------------------------------

TEST(CommonUnknownEnumNumbers, StayUnknownAndLeaveTheFieldUnset) {
  Tag tag;
  // TagType declares 0 to 2, so 5 cannot be stored in the field. It is kept as an unknown varint
  // under field 2, and type() then gives the default as if nothing had arrived.
  ASSERT_TRUE(tag.ParseFromString(Bytes({0x0A, 0x01, 'v', 0x10, 0x05})));
  EXPECT_FALSE(tag.has_type());
  EXPECT_EQ(tag.type(), USER_DEFINED);
  ASSERT_EQ(Unknown(tag).field_count(), 1);
  EXPECT_EQ(Unknown(tag).field(0).number(), 2);
  EXPECT_EQ(Unknown(tag).field(0).varint(), 5u);

  // 17 and 24 are the edges of the gap in OperationalState, and 26 lies just past its last number.
  // All are below 128, so each fits the single varint byte used here.
  for (int n : {17, 24, 26}) {
    OperationalStatus status;
    ASSERT_TRUE(status.ParseFromString(Bytes({0x08, n})));
    EXPECT_FALSE(status.has_state()) << n;
    EXPECT_EQ(status.SerializeAsString(), Bytes({0x08, n}));
  }
  OperationalStatus unavailable;
  // 25 is the one declared number beyond the gap and has to be accepted, which separates a true
  // validity check from a simple upper limit of 16.
  ASSERT_TRUE(unavailable.ParseFromString(Bytes({0x08, 25})));
  EXPECT_EQ(unavailable.state(), OPER_UNAVAIL);

  // action 3 is no PoolAction: the required field stays unset, and the number
  // is written back after the known fields.
  const std::string wire = Bytes({0x08, 0x03, 0x12, 0x01, 'p'});
  // An undeclared number counts as missing for a required field, so a sender using a newer enum
  // value makes the strict parse fail outright.
  EXPECT_FALSE(PoolUpdate().ParseFromString(wire));
  PoolUpdate partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  EXPECT_FALSE(partial.has_action());
  EXPECT_FALSE(partial.IsInitialized());
  // The bytes come back reordered: obj_uuid is a known field and goes first, then the unknown
  // action. A byte comparison with the received message would therefore not match.
  EXPECT_EQ(partial.SerializePartialAsString(), Bytes({0x12, 0x01, 'p', 0x08, 0x03}));
}

// ---- Defaults --------------------------------------------------------------------------

TEST(CommonDefaults, UnsetFieldsReadTheSchemaDefaults) {
  Tag tag;
  ASSERT_TRUE(tag.ParseFromString(Bytes({0x0A, 0x01, 'v'})));
  EXPECT_FALSE(tag.has_type());
  EXPECT_EQ(tag.type(), USER_DEFINED);
  // Reading the default does not store it, so the tag is written back without a type, exactly as
  // it came.
  EXPECT_EQ(tag.SerializeAsString(), Bytes({0x0A, 0x01, 'v'}));

  const TenantConfiguration config;
  EXPECT_FALSE(config.tenant_vrf());
  EXPECT_TRUE(config.se_in_provider_context());
  EXPECT_TRUE(config.tenant_access_to_provider_se());
  EXPECT_TRUE(Tenant().local());
  EXPECT_FALSE(TenantDbExtension().tenant_force_delete_in_progress());

  EXPECT_EQ(OperationalStatus().state(), OPER_UP);
  // PoolAction has no value 0. The fallback is its first value, number 1, so an unset action looks
  // like an update unless has_action is checked.
  EXPECT_EQ(PoolUpdate().action(), POOL_ACTION_UPDATED);
  EXPECT_EQ(SeNetworkSubnet().network_uuid(), "");
  EXPECT_EQ(CustomTag().tag_val(), "");
  EXPECT_EQ(BaseObjectRuntime().name(), "");
  EXPECT_EQ(BaseObjectRuntime().tenant_uuid(), "");
  EXPECT_FALSE(CustomParams().is_sensitive());
  EXPECT_FALSE(CustomParams().is_dynamic());
  EXPECT_FALSE(DeleteFilter().force_delete());
  // The addresses are compared, not the contents. An unset message field refers to the one default
  // instance of its type, which outlives the temporary filter, and no IpAddr is allocated for the
  // read.
  EXPECT_EQ(&ServerFilter().server_ip(), &IpAddr::default_instance());
  EXPECT_EQ(&PlacementNetwork().subnet(), &IpAddrPrefix::default_instance());

  ConfigurationStatus status;
  // A required field may have a default too. state() answers CONFIG_UP from the start, but the
  // record counts as incomplete until the same value is set explicitly, and only then are the
  // bytes 08 00 written.
  EXPECT_EQ(status.state(), CONFIG_UP);
  EXPECT_FALSE(status.has_state());
  EXPECT_FALSE(status.IsInitialized());
  status.set_state(CONFIG_UP);
  EXPECT_TRUE(status.IsInitialized());
  EXPECT_EQ(status.SerializeAsString(), Bytes({0x08, 0x00}));
  // CONFIG_DOWN makes the effect of Clear visible, since the state was already equal to the
  // default before this line.
  status.set_state(CONFIG_DOWN);
  status.Clear();
  EXPECT_EQ(status.state(), CONFIG_UP);

  OperationalStatus oper;
  oper.set_state(OPER_DOWN);
  oper.Clear();
  EXPECT_EQ(oper.state(), OPER_UP);
}

TEST(CommonDefaults, InternalNetworkNameIsSharedAndRestoredByClear) {
  vCenterDefaults defaults;
  EXPECT_FALSE(defaults.has_kuv_internal_network());
  EXPECT_EQ(defaults.kuv_internal_network(), "Kuv Internal");
  // The default text is shared by all messages that have not set the field. Setting it must give
  // this message a string of its own, and clearing must lead back to the shared text, not to an
  // empty one.
  defaults.set_kuv_internal_network("other");
  defaults.clear_kuv_internal_network();
  EXPECT_EQ(defaults.kuv_internal_network(), "Kuv Internal");

  vCenterDefaults received;
  // Parsing writes to the same field that otherwise reads the shared default. The two checks after
  // it, on a new message and on the default instance, would fail if the received name had been
  // written into the shared text.
  ASSERT_TRUE(received.ParseFromString(Bytes({0x0A, 0x03, 'n', 'e', 't'})));
  EXPECT_EQ(received.kuv_internal_network(), "net");
  EXPECT_EQ(vCenterDefaults().kuv_internal_network(), "Kuv Internal");
  EXPECT_EQ(vCenterDefaults::default_instance().kuv_internal_network(), "Kuv Internal");
}

TEST(CommonDefaults, DeclaredDefaultsAreExactlyTheListedOnes) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    // True means that the schema spells out a default, even one equal to the zero value of the
    // type. BaseObjectRuntime.name declares an empty string and counts, while slug also reads
    // empty but declares nothing.
    bool declared;
  };
  const Case cases[] = {
      {Tag::descriptor(), "type", true},
      {TenantConfiguration::descriptor(), "tenant_vrf", true},
      {TenantConfiguration::descriptor(), "se_in_provider_context", true},
      {TenantConfiguration::descriptor(), "tenant_access_to_provider_se", true},
      {Tenant::descriptor(), "local", true},
      {Tenant::descriptor(), "description", false},
      {TenantDbExtension::descriptor(), "macro_in_progress", false},
      {TenantDbExtension::descriptor(), "tenant_force_delete_in_progress", true},
      {TenantRuntime::descriptor(), "tenant_force_delete_in_progress", true},
      {OperationalStatus::descriptor(), "state", false},
      {ConfigurationStatus::descriptor(), "state", true},
      {BaseObjectRuntime::descriptor(), "uuid", false},
      {BaseObjectRuntime::descriptor(), "name", true},
      {BaseObjectRuntime::descriptor(), "slug", false},
      {BaseObjectRuntime::descriptor(), "tenant_uuid", true},
      {vCenterDefaults::descriptor(), "kuv_internal_network", true},
      {PoolUpdate::descriptor(), "action", false},
      {DeleteFilter::descriptor(), "force_delete", true},
      {CustomParams::descriptor(), "is_sensitive", true},
      {CustomParams::descriptor(), "is_dynamic", true},
      {SeNetworkSubnet::descriptor(), "network_uuid", true},
      {PlacementNetwork::descriptor(), "network_uuid", false},
      {GeoLocation::descriptor(), "latitude", false},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message->name() << "." << c.field;
    // The getters cannot show this difference, so it is read from the descriptor.
    // OperationalStatus.state, for example, reads OPER_UP merely because that is the first enum
    // value.
    EXPECT_EQ(f->has_default_value(), c.declared) << c.message->name() << "." << c.field;
  }
}

// ---- Initialization ----------------------------------------------------------------------

TEST(CommonInitialization, RequiredFieldsOfEachRecord) {
  // The two addresses differ only in the missing type. Any difference in outcome between the rows
  // that use them therefore comes from the requirement inside the embedded address.
  IpAddr incomplete_addr;
  incomplete_addr.set_addr("10.0.0.1");  // no type
  IpAddr addr;
  addr.set_addr("10.0.0.1");
  addr.set_type(V4);

  struct Case {
    const char* what;
    // Each function builds its record and returns only the verdict, so the message can be a local
    // variable and records of different types fit in one table.
    std::function<bool()> initialized;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"PortRange start only",
       [] {
         PortRange p;
         p.set_start(80);
         return p.IsInitialized();
       },
       false},
      {"TimeStamp secs only",
       [] {
         TimeStamp t;
         t.set_secs(1);
         return t.IsInitialized();
       },
       false},
      {"OperationalStatus with half a time stamp",
       [] {
         OperationalStatus s;
         // An empty OperationalStatus is complete. Touching the nested time stamp makes it
         // present, and because its usecs is missing, the outer record becomes incomplete.
         s.mutable_last_changed_time()->set_secs(1);
         return s.IsInitialized();
       },
       false},
      {"Tenant uuid only",
       [] {
         Tenant t;
         t.set_uuid("tenant-1");
         return t.IsInitialized();
       },
       false},
      {"Tenant with empty settings",
       [] {
         Tenant t;
         t.set_uuid("tenant-1");
         t.set_name("admin");
         // The returned pointer is ignored, as the call is made for its effect: it marks the
         // settings as present. An empty TenantConfiguration has nothing required, so presence
         // alone is enough.
         t.mutable_config_settings();
         return t.IsInitialized();
       },
       true},
      {"IpAddrRange with an incomplete begin",
       [&] {
         IpAddrRange r;
         *r.mutable_begin() = incomplete_addr;
         *r.mutable_end() = addr;
         return r.IsInitialized();
       },
       false},
      {"IpAddrRange complete",
       [&] {
         // Begin and end are the same address, which is accepted. The check looks at presence only
         // and does not compare the two ends.
         IpAddrRange r;
         *r.mutable_begin() = addr;
         *r.mutable_end() = addr;
         return r.IsInitialized();
       },
       true},
      {"IpAddrPort with an incomplete ip",
       [&] {
         IpAddrPort p;
         // The port is set so that the required part is there and the incomplete address is the
         // only possible cause of the failure.
         p.set_port(80);
         *p.mutable_ip() = incomplete_addr;
         return p.IsInitialized();
       },
       false},
      {"ServerFilter with an incomplete end address",
       [&] {
         ServerFilter f;
         *f.mutable_server_end_ip() = incomplete_addr;
         return f.IsInitialized();
       },
       false},
      {"HTTPLocalFile content type only",
       [] {
         HTTPLocalFile f;
         f.set_content_type("text/html");
         return f.IsInitialized();
       },
       false},
      {"PoolUpdate without obj_uuid",
       [] {
         PoolUpdate u;
         u.set_action(POOL_ACTION_UPDATED);
         return u.IsInitialized();
       },
       false},
      {"PlacementNetwork without subnet",
       [] {
         PlacementNetwork p;
         // The subnet carries the f_mandatory option, as FieldOptions shows, but it is not a
         // required field. Protobuf therefore calls the record complete without it, and whoever
         // relies on the option has to check it separately.
         p.set_network_uuid("network-1");
         return p.IsInitialized();
       },
       true},
      {"PlacementNetwork with an incomplete subnet",
       [] {
         PlacementNetwork p;
         p.set_network_uuid("network-1");
         // The subnet may be left out, but not left half filled: a mask without an address makes
         // the whole record incomplete. SeNetworkSubnet below follows the same rule.
         p.mutable_subnet()->set_mask(24);
         return p.IsInitialized();
       },
       false},
      {"SeNetworkSubnet with an incomplete subnet",
       [] {
         SeNetworkSubnet s;
         s.mutable_subnet()->set_mask(24);
         return s.IsInitialized();
       },
       false},
      {"GcpInfo project and zone only",
       [] {
         GcpInfo g;
         // Project and zone are not enough for this record, so at least one further required field
         // is missing.
         g.set_project("p");
         g.set_zone("z");
         return g.IsInitialized();
       },
       false},
      {"NsxSgInfo name only",
       [] {
         NsxSgInfo n;
         n.set_name("sg");
         return n.IsInitialized();
       },
       false},
      {"CustomParams without name",
       [] {
         CustomParams c;
         // Everything but the name is filled in, including both booleans that have defaults, so
         // the result depends on the name alone.
         c.set_value("v");
         c.set_is_sensitive(true);
         c.set_is_dynamic(true);
         return c.IsInitialized();
       },
       false},
      {"CustomTag without key",
       [] {
         CustomTag t;
         t.set_tag_val("v");
         return t.IsInitialized();
       },
       false},
      {"Property without name",
       [] {
         Property p;
         p.set_value("v");
         return p.IsInitialized();
       },
       false},
      {"AppInfo name only",
       [] {
         AppInfo a;
         a.set_app_hdr_name("h");
         return a.IsInitialized();
       },
       false},
      {"BaseObjectRuntime without uuid",
       [] {
         BaseObjectRuntime b;
         // name has a declared default and is set here as well, but neither can stand in for the
         // uuid, which has no default.
         b.set_name("n");
         return b.IsInitialized();
       },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.initialized(), c.expected) << c.what;
  }
}

// ---- Options read through descriptors -----------------------------------------------------

template <typename Ext>
std::string ValueOption(const EnumDescriptor* e, const char* value, const Ext& ext) {
  // ASSERT macros return without a value and cannot be used in a function that returns a string.
  // The lookup is therefore only an EXPECT, and the line after it handles a null result so that
  // the test goes on with an empty text.
  const auto* v = e->FindValueByName(value);
  EXPECT_NE(v, nullptr) << value;
  return v == nullptr ? std::string() : v->options().GetExtension(ext);
}

TEST(CommonOptionValues, EnumValueTexts) {
  struct Case {
    const EnumDescriptor* e;
    const char* value;
    // Null and an empty text are different expectations here, because the test checks presence
    // before it compares the words.
    const char* text;           // nullptr: option absent
    const char* e_description;  // nullptr: option absent
  };
  // The rows mix all four combinations: both options, either one alone, and none. The texts are
  // compared exactly, including their wording and double spaces, so an edit to a schema text has
  // to be repeated here.
  const Case cases[] = {
      {KuvObjectType_descriptor(), "VIRTUALSERVICE", nullptr, nullptr},
      {Hypervisor_descriptor(), "DEFAULT", nullptr, nullptr},
      {Hypervisor_descriptor(), "XEN", "Xen", "Xen Hypervisor"},
      {Hypervisor_descriptor(), "VMWARE_VSAN", "VMWARE_VSAN", "VMware ESX Hypervisor with VSAN"},
      {CloudType_descriptor(), "CLOUD_AWS", "AWS", "Amazon Web Services"},
      {CloudType_descriptor(), "CLOUD_VCA", "vCloud Air", "VMware vCloud Air"},
      {CloudType_descriptor(), "CLOUD_OSHIFT_K8S", "OpenShift/Kubernetes Cloud",
       "OpenShift/Kubernetes Cloud"},
      {ApicContext_descriptor(), "MULTI_CONTEXT", nullptr,
       "Multi Context Aware for Kuv Device in APIC"},
      {SeVerNum_descriptor(), "SE_VER_1", nullptr, "Ver 1 SE's create UUID from dmi_decode"},
      {AutoScaleAction_descriptor(), "SCALEIN", nullptr, "Server AutoScale in Action"},
      {AdminState_descriptor(), "DISABLED", "Disabled", nullptr},
      {Privilege_descriptor(), "WRITE_ACCESS", "Write Access", nullptr},
      {ResourceCategory_descriptor(), "RESOURCE_CATEGORY_INFRASTRUCTURE", "Infrastructure",
       nullptr},
      {OperationalState_descriptor(), "OPER_UP", nullptr, nullptr},
      {OperationalState_descriptor(), "OPER_PROCESSING", nullptr, nullptr},
      {OperationalState_descriptor(), "OPER_CREATING", nullptr, "Controller is Creating resources"},
      {OperationalState_descriptor(), "OPER_DISABLING", nullptr,
       "Service Engine awaiting Migration of all Virtual Services"},
      {OperationalState_descriptor(), "OPER_UNAVAIL", nullptr, "Object status is unavailable"},
      {ConfigurationState_descriptor(), "CONFIG_DOWN", nullptr, nullptr},
      {HTTPProtocol_descriptor(), "HTTPS", nullptr, "Secure HTTP Protocol"},
      {HTTPMethod_descriptor(), "HTTP_METHOD_CONNECT", "CONNECT", "HTTP connect method"},
      {HTTPVersion_descriptor(), "ONE_ONE", "1.1", "HTTP protocol version 1.1"},
      {HTTPRedirectStatusCode_descriptor(), "HTTP_REDIRECT_STATUS_CODE_307", nullptr,
       "307 Moved Temporarily (only for HTTP/1.1)"},
      {HTTPLocalResponseStatusCode_descriptor(), "HTTP_LOCAL_RESPONSE_STATUS_CODE_429", nullptr,
       "429 Too Many Requests (RFC 6585)"},
      {MatchOperation_descriptor(), "IS_NOT_IN", "Is not in", "is not in the configured value(s)"},
      {HdrMatchOperation_descriptor(), "HDR_BEGINS_WITH", "Begins with",
       "header value begins with the configure value(s)"},
      {HdrMatchOperation_descriptor(), "HDR_DOES_NOT_CONTAIN", "Does not contain",
       "header value  does not contains configured value(s)"},
      {StringOperation_descriptor(), "REGEX_DOES_NOT_MATCH", "Regex pattern does not match",
       "regex pattern does not match with the configured value(s)"},
      {QueryMatchOperation_descriptor(), "QUERY_MATCH_CONTAINS", "Contains",
       "contains the configured value(s)"},
      {HTTPPolicyVar_descriptor(), "HTTP_POLICY_VAR_SSL_CIPHER", nullptr,
       "Cipher suite used for the SSL/TLS connection between the client and virtual service"},
      {Protocol_descriptor(), "PROTOCOL_UDP", nullptr, nullptr},
      {PoolAction_descriptor(), "POOL_ACTION_DELETED", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto* v = c.e->FindValueByName(c.value);
    ASSERT_NE(v, nullptr);
    const auto& opts = v->options();
    // Presence is checked in both cases. GetExtension on an absent option would return its
    // default, so the comparison by itself could not prove that an option is missing.
    EXPECT_EQ(opts.HasExtension(text), c.text != nullptr);
    if (c.text != nullptr) EXPECT_EQ(opts.GetExtension(text), c.text);
    EXPECT_EQ(opts.HasExtension(e_description), c.e_description != nullptr);
    if (c.e_description != nullptr) EXPECT_EQ(opts.GetExtension(e_description), c.e_description);
  }
  // The protocol values carry a second text, os_secgrp_protocol, with the lower-case protocol
  // name. TCP fast path and UDP proxy give "tcp" and "udp", so the name describes the transport
  // and not the proxy mode.
  EXPECT_EQ(ValueOption(ProtocolType_descriptor(), "PROTOCOL_TYPE_TCP_FAST_PATH", text),
            "TCP Fast Path");
  EXPECT_EQ(ValueOption(ProtocolType_descriptor(), "PROTOCOL_TYPE_TCP_FAST_PATH",
                        os_secgrp_protocol),
            "tcp");
  EXPECT_EQ(ValueOption(ProtocolType_descriptor(), "PROTOCOL_TYPE_UDP_PROXY", os_secgrp_protocol),
            "udp");
}

TEST(CommonOptionValues, MessageOptions) {
  const auto& tag = Tag::descriptor()->options();
  EXPECT_EQ(tag.GetExtension(m_typedef), "Tag");
  EXPECT_EQ(tag.GetExtension(key), "value");

  const auto& tenant = Tenant::descriptor()->options();
  EXPECT_EQ(tenant.GetExtension(m_must), "TenantCheck");
  EXPECT_EQ(tenant.GetExtension(m_default), "TenantDefault");
  // The two checks on m_heat_skip answer different questions: that the option is written in the
  // schema, and that its value is true. The absence of db_notification is likewise tested by
  // presence, since reading it would not tell unset from false.
  EXPECT_TRUE(tenant.HasExtension(m_heat_skip));
  EXPECT_TRUE(tenant.GetExtension(m_heat_skip));
  EXPECT_FALSE(tenant.HasExtension(db_notification));

  EXPECT_EQ(TimeStamp::descriptor()->options().GetExtension(m_typedef), "TimeStamp");
  EXPECT_EQ(OperationalStatus::descriptor()->options().GetExtension(m_typedef),
            "Operational Status");
  EXPECT_EQ(ConfigurationStatus::descriptor()->options().GetExtension(m_typedef),
            "Configuration Status");
  // A key made of several fields is stored as one string with commas, so a reader has to split it.
  // Tag and Property have a single field name there.
  EXPECT_EQ(IpAddrRange::descriptor()->options().GetExtension(key), "begin,end");
  EXPECT_EQ(Property::descriptor()->options().GetExtension(key), "name");
  EXPECT_FALSE(Property::descriptor()->options().HasExtension(m_typedef));

  // Records that carry no message option at all.
  for (const auto* d :
       {PBDescription::descriptor(), VoidResponse::descriptor(), NullObj::descriptor(),
        BaseObjectRuntime::descriptor(), TenantConfiguration::descriptor(),
        TenantRuntime::descriptor(), TenantDbExtension::descriptor(), PortRange::descriptor(),
        HTTPLocalFile::descriptor(), GeoLocation::descriptor(), CustomParams::descriptor(),
        SeAssertStatEntry::descriptor()}) {
    // A size of 0 is a stronger test than asking for options one by one, since it also catches
    // standard options and options kept as unknown fields.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
}

TEST(CommonOptionValues, FieldOptions) {
  // The explicit return type keeps this a reference to the options inside the descriptor. A
  // deduced type would copy them on each call. Descriptors of generated code stay alive for the
  // whole run, so the references stored below remain valid.
  auto field = [](const google::protobuf::Descriptor* d,
                  const char* name) -> const google::protobuf::FieldOptions& {
    const FieldDescriptor* f = d->FindFieldByName(name);
    EXPECT_NE(f, nullptr) << name;
    return f->options();
  };
  EXPECT_EQ(field(TenantConfiguration::descriptor(), "tenant_vrf").GetExtension(f_description),
            "When \"Per Tenant IP Domain\" is selected, each tenant gets its own routing domain "
            "that is not shared with any other tenant. When \"Share IP Domain across all "
            "tenants\" is selected, all tenants share the same routing domain.");
  EXPECT_EQ(field(TenantConfiguration::descriptor(), "tenant_access_to_provider_se").ByteSizeLong(),
            0u);
  EXPECT_EQ(field(Tenant::descriptor(), "created_by").GetExtension(f_description),
            "Creator of this tenant");
  EXPECT_TRUE(field(Tenant::descriptor(), "local").GetExtension(f_immutable));

  // The release list is one string with a comma between versions, one for each release line that
  // has the field. TenantRuntime has to carry the same text, because the two descriptors are
  // compared byte for byte elsewhere.
  const auto& macro = field(TenantDbExtension::descriptor(), "macro_in_progress");
  EXPECT_EQ(macro.GetExtension(introduced_in), "17.2.12,18.1.3");
  EXPECT_TRUE(macro.GetExtension(f_internal));
  EXPECT_EQ(field(TenantRuntime::descriptor(), "tenant_force_delete_in_progress")
                .GetExtension(introduced_in),
            "17.2.12,18.1.3");

  const auto& start = field(PortRange::descriptor(), "start");
  EXPECT_EQ(start.GetExtension(f_description), "TCP/UDP port range start (inclusive).");
  // The range is plain text for the code that reads the options.
  // OutOfRangeValuesAreStoredUnchecked shows that the message itself accepts values outside it.
  EXPECT_EQ(start.GetExtension(range), "1-65535");
  EXPECT_EQ(field(IpAddrRange::descriptor(), "end").GetExtension(f_description),
            "Ending IP address of the range");

  const auto& content = field(HTTPLocalFile::descriptor(), "file_content");
  EXPECT_EQ(content.GetExtension(f_description),
            "File content to used in the local HTTP response body.");
  EXPECT_TRUE(content.GetExtension(f_skip_input_check));
  EXPECT_FALSE(field(HTTPLocalFile::descriptor(), "content_type").HasExtension(f_skip_input_check));

  const auto& port = field(IpAddrPort::descriptor(), "port");
  EXPECT_EQ(port.GetExtension(f_description), "Port number of server");
  EXPECT_EQ(port.GetExtension(range), "1-65535");
  EXPECT_EQ(field(IpAddrPort::descriptor(), "ip").GetExtension(f_description),
            "IP Address of host. One of IP address or hostname should be set");

  EXPECT_EQ(field(PlacementNetwork::descriptor(), "network_uuid").GetExtension(hyperlink_to),
            "Network");
  EXPECT_TRUE(field(PlacementNetwork::descriptor(), "subnet").GetExtension(f_mandatory));
  const auto& se_network = field(SeNetworkSubnet::descriptor(), "network_uuid");
  // Both network_uuid fields point to "Network", but through different options: PlacementNetwork
  // uses hyperlink_to and this record disp_hyperlink_to. Code that looks for one of them will not
  // find the other.
  EXPECT_EQ(se_network.GetExtension(disp_hyperlink_to), "Network");
  EXPECT_FALSE(se_network.HasExtension(hyperlink_to));
  EXPECT_EQ(se_network.GetExtension(introduced_in), "17.2.4");

  const auto& zone = field(GcpInfo::descriptor(), "zone");
  EXPECT_EQ(zone.GetExtension(f_description), "Zone this SE is part of");
  EXPECT_TRUE(zone.GetExtension(f_immutable));
  EXPECT_EQ(field(NsxSgInfo::descriptor(), "object_id").GetExtension(f_description),
            "NSX Manager objectId of the Security Group");

  const auto& latitude = field(GeoLocation::descriptor(), "latitude");
  // The minus sign serves both as a sign and as the separator, and the upper limit has a plus
  // sign. A reader of this option cannot simply split at the first '-', as would work for
  // "1-65535".
  EXPECT_EQ(latitude.GetExtension(range), "-90.0-+90.0");
  EXPECT_EQ(latitude.GetExtension(groupable), "full");
  EXPECT_EQ(latitude.GetExtension(introduced_in), "17.1.1");
  EXPECT_EQ(latitude.GetExtension(f_description),
            "Latitude of the location. This is represented as degrees.minutes. The range is from "
            "-90.0 (south) to +90.0 (north).");
  const auto& name = field(GeoLocation::descriptor(), "name");
  // Unlike the range, this limit is stored as a number. The tag of the same record has a smaller
  // one, 32.
  EXPECT_EQ(name.GetExtension(string_length), 128u);
  EXPECT_EQ(name.GetExtension(sortable), "alphabetical");
  EXPECT_EQ(field(GeoLocation::descriptor(), "tag").GetExtension(string_length), 32u);
  EXPECT_EQ(field(GeoLocation::descriptor(), "tag").GetExtension(f_description),
            "Location tag string - example: USEast.");

  EXPECT_EQ(field(Property::descriptor(), "value").GetExtension(f_description), "Property value.");
  EXPECT_EQ(field(Property::descriptor(), "name").GetExtension(introduced_in), "17.2.1");
  const auto& assert_name = field(SeAssertStatEntry::descriptor(), "assert_type_name");
  EXPECT_TRUE(assert_name.GetExtension(f_mandatory));
  EXPECT_EQ(assert_name.GetExtension(introduced_in), "18.1.3");

  // Fields that carry no option.
  for (const auto& [d, f] : std::vector<std::pair<const google::protobuf::Descriptor*, const char*>>{
           {PBDescription::descriptor(), "file_name"},
           {PBDescription::descriptor(), "type_name"},
           {ServerFilter::descriptor(), "server_mask"},
           {PoolUpdate::descriptor(), "action"},
           {CustomParams::descriptor(), "is_sensitive"},
           {AppInfo::descriptor(), "app_hdr_value"},
           {vCenterDefaults::descriptor(), "kuv_internal_network"}}) {
    // The size covers the complete option set of the field, so these fields have neither a help
    // text nor a release list.
    EXPECT_EQ(field(d, f).ByteSizeLong(), 0u) << d->name() << "." << f;
  }
}

// ---- The file as a whole ---------------------------------------------------------------------

TEST(CommonFile, ImportsAndDeclarationOrder) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("common.proto");
  ASSERT_NE(file, nullptr);
  // With an empty package, full names equal the plain names. That is why the trailer can say just
  // "NullObj" and why options can be found by their bare names.
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  const std::vector<std::string> messages = {
      "PortRange",         "Tag",           "TenantConfiguration", "Tenant",
      "TenantDbExtension", "TenantRuntime", "IpAddrRange",         "HTTPLocalFile",
      "VoidResponse",      "NullObj",       "PBDescription",       "TimeStamp",
      "OperationalStatus", "ConfigurationStatus", "BaseObjectRuntime", "vCenterDefaults",
      "AppInfo",           "PoolUpdate",    "ServerFilter",        "IpAddrPort",
      "CustomParams",      "GcpInfo",       "DeleteFilter",        "NsxSgInfo",
      "GeoLocation",       "Property",      "CustomTag",           "PlacementNetwork",
      "SeNetworkSubnet",   "SeAssertStatEntry"};
  std::vector<std::string> declared;
  for (int i = 0; i < file->message_type_count(); ++i) {
    declared.push_back(file->message_type(i)->name());
    // No message nests another type, so every record and enum of this file can be found by its
    // simple name at file level.
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->enum_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
  }
  // The comparison depends on order. A new message has to be entered at the same position in the
  // list as in the schema.
  EXPECT_EQ(declared, messages);

  const std::vector<std::string> enums = {
      "KuvObjectType",        "ConnectionType",
      "Hypervisor",           "ImageFormat",
      "TagType",              "IpAddrMode",
      "ProtocolType",         "HTTPProtocol",
      "HTTPMethod",           "HTTPVersion",
      "HTTPRedirectStatusCode", "HTTPLocalResponseStatusCode",
      "MatchCase",            "MatchOperation",
      "HdrMatchOperation",    "StringOperation",
      "QueryMatchOperation",  "AdminState",
      "OperationalState",     "ConfigurationState",
      "Privilege",            "ResourceCategory",
      "PoolAction",           "HTTPPolicyVar",
      "CloudType",            "SeVerNum",
      "AutoScaleAction",      "CONSTANTS",
      "CloudDeprecated",      "ApicContext",
      "ActiveStandbySeTag",   "Protocol",
      "ContainerType"};
  // The vector is reused for the enums, so the message names must be removed first.
  declared.clear();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    declared.push_back(file->enum_type(i)->name());
    EXPECT_EQ(file->enum_type(i)->options().ByteSizeLong(), 0u) << file->enum_type(i)->name();
  }
  EXPECT_EQ(declared, enums);
}

TEST(CommonFile, FieldsOfTheRecordsThatOtherSchemasEmbed) {
  // Number, label and type of the fields whose wire form peers depend on.
  struct Case {
    // Number and type decide how a field is encoded, and the label decides whether it may be
    // absent or repeated. Changing any of them would break exchange with peers that were built
    // from the earlier definition, while a new help text would not.
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
  };
  constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
  constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
  constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
  const Case cases[] = {
      {PBDescription::descriptor(), "file_name", 60000, kRequired, FieldDescriptor::TYPE_STRING},
      {PBDescription::descriptor(), "type_name", 60001, kRequired, FieldDescriptor::TYPE_STRING},
      {TenantConfiguration::descriptor(), "se_in_provider_context", 3, kOptional,
       FieldDescriptor::TYPE_BOOL},
      {OperationalStatus::descriptor(), "reason", 2, kRepeated, FieldDescriptor::TYPE_STRING},
      {OperationalStatus::descriptor(), "reason_code", 3, kOptional, FieldDescriptor::TYPE_UINT64},
      {ConfigurationStatus::descriptor(), "state", 1, kRequired, FieldDescriptor::TYPE_ENUM},
      {ConfigurationStatus::descriptor(), "pvt_data_2", 6, kOptional, FieldDescriptor::TYPE_INT64},
      {ConfigurationStatus::descriptor(), "reason_code_string", 7, kOptional,
       FieldDescriptor::TYPE_STRING},
      {ServerFilter::descriptor(), "server_port", 4, kOptional, FieldDescriptor::TYPE_INT32},
      {IpAddrPort::descriptor(), "port", 2, kRequired, FieldDescriptor::TYPE_UINT32},
      {HTTPLocalFile::descriptor(), "file_content", 2, kRequired, FieldDescriptor::TYPE_STRING},
      {GeoLocation::descriptor(), "longitude", 2, kOptional, FieldDescriptor::TYPE_FLOAT},
      {SeAssertStatEntry::descriptor(), "assert_type_cnt", 2, kOptional,
       FieldDescriptor::TYPE_INT32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->name()) + "." + c.field);
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->label(), c.label);
    EXPECT_EQ(f->type(), c.type);
  }
  // A null result means that no field uses the number. TenantConfiguration has a hole at 2, with
  // se_in_provider_context at 3, and TenantDbExtension does not use 1. A field placed there later
  // would fail this check. TenantRuntime is bound by it too, because its descriptor must equal
  // that of TenantDbExtension.
  EXPECT_EQ(TenantConfiguration::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(TenantDbExtension::descriptor()->FindFieldByNumber(1), nullptr);
}

}  // namespace
