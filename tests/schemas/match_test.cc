// match.proto: the primitive match conditions, the match targets and the
// address, string and micro-service groups. Worked encodings, the values that
// unset fields read, the required-field rules, unknown enum numbers and the
// option values that the configuration layer reads from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common.pb.h"
#include "infra/logging.h"
#include "match.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// The lookup goes by the exact name the file was registered under and gives null when no such file
// is linked in. ImportsAndDeclarationOrder asserts on that, while the defaults test passes the
// result straight on.
const FileDescriptor* MatchFile() {
  return DescriptorPool::generated_pool()->FindFileByName("match.proto");
}

// ---- The file as a whole ---------------------------------------------------------------------

TEST(MatchFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = MatchFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  // An assertion rather than an expectation, because dependency(0) and dependency(1) below may
  // only be read when both entries exist.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "options.proto");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // A size of zero means that no file-level option is set at all, so adding any option to the file
  // fails here.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);

  // Vector equality compares order as well as names: a new message must be inserted here at the
  // position where it is declared, and moving a declaration fails the test.
  const std::vector<std::string> messages = {
      "IpAddrGroup",       "KeyValue",        "StringGroup",      "IpAddrMatch",
      "PortMatch",         "ProtocolMatch",   "MethodMatch",      "HTTPVersionMatch",
      "StringMatch",       "PathMatch",       "QueryMatch",       "HdrMatch",
      "CookieMatch",       "HostHdrMatch",    "LocationHdrMatch", "HTTPStatusRange",
      "HTTPStatusMatch",   "MatchTarget",     "ResponseMatchTarget", "MicroServiceGroup",
      "MicroServiceMatch", "AppTagMatch",     "AppTenantMatch"};
  std::vector<std::string> declared;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    declared.push_back(d->name());
    // This rules out map fields too, since protobuf implements a map field as a generated nested
    // entry type.
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
  }
  EXPECT_EQ(declared, messages);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "StringGroupType");
}

// Only defaults written out in the schema belong in this map, keyed as Message.field.
// HdrMatch.match_criteria, for example, reads HDR_EXISTS when unset, but only because that is the
// first enum value, so it is not listed.
TEST(MatchFile, DeclaredDefaultsAreExactlyTheListedOnes) {
  const std::map<std::string, std::string> expected = {
      {"StringGroup.type", "SG_TYPE_STRING"},
      {"PathMatch.match_criteria", "CONTAINS"},
      {"PathMatch.match_case", "INSENSITIVE"},
      {"QueryMatch.match_case", "INSENSITIVE"},
      {"HdrMatch.match_case", "INSENSITIVE"},
      {"CookieMatch.match_case", "INSENSITIVE"},
      {"HostHdrMatch.match_case", "INSENSITIVE"},
      {"LocationHdrMatch.match_case", "INSENSITIVE"},
  };
  EXPECT_EQ(DeclaredDefaults(MatchFile()), expected);
}

// The numbering starts at 1, so 0 is not a member. A zero on the wire is therefore an undefined
// value and not another way of writing SG_TYPE_STRING. Both neighbours of the valid range, 0 and
// 3, are probed.
TEST(MatchFile, StringGroupTypeNumbers) {
  EXPECT_EQ(StringGroupType_descriptor()->value_count(), 2);
  EXPECT_FALSE(StringGroupType_IsValid(0));
  EXPECT_TRUE(StringGroupType_IsValid(1));
  EXPECT_TRUE(StringGroupType_IsValid(2));
  EXPECT_FALSE(StringGroupType_IsValid(3));
  EXPECT_EQ(SG_TYPE_STRING, 1);
  EXPECT_EQ(SG_TYPE_KEYVAL, 2);
}

// ---- Values of unset fields ------------------------------------------------------------------

TEST(MatchDefaults, NewMessagesReadTheFirstValueOrTheDeclaredDefault) {
  const PathMatch path;
  EXPECT_EQ(path.match_criteria(), CONTAINS);
  EXPECT_EQ(path.match_case(), INSENSITIVE);
  // The getter alone cannot tell a default from a stored value, so presence is checked separately.
  EXPECT_FALSE(path.has_match_criteria());
  EXPECT_FALSE(path.has_match_case());
  // The partial call is needed because the required match_criteria is missing. The empty result
  // shows that defaults which are merely read are not written.
  EXPECT_EQ(path.SerializePartialAsString(), "");
  EXPECT_FALSE(path.IsInitialized());

  // Where no default is declared, proto2 reads the enum value listed first, whatever its number.
  // Reordering an enum would thus change what old messages without the field mean, and these lines
  // would catch it.
  EXPECT_EQ(QueryMatch().match_criteria(), QUERY_MATCH_CONTAINS);
  EXPECT_EQ(QueryMatch().match_case(), INSENSITIVE);
  EXPECT_EQ(HdrMatch().match_criteria(), HDR_EXISTS);
  EXPECT_EQ(HdrMatch().match_case(), INSENSITIVE);
  EXPECT_EQ(HdrMatch().hdr(), "");
  EXPECT_EQ(CookieMatch().match_criteria(), HDR_EXISTS);
  EXPECT_EQ(CookieMatch().match_case(), INSENSITIVE);
  EXPECT_EQ(CookieMatch().name(), "");
  EXPECT_EQ(HostHdrMatch().match_criteria(), HDR_EXISTS);
  EXPECT_EQ(LocationHdrMatch().match_criteria(), HDR_EXISTS);
  EXPECT_EQ(LocationHdrMatch().match_case(), INSENSITIVE);
  EXPECT_EQ(StringMatch().match_criteria(), BEGINS_WITH);
  EXPECT_EQ(IpAddrMatch().match_criteria(), IS_IN);
  EXPECT_EQ(PortMatch().match_criteria(), IS_IN);
  EXPECT_EQ(MethodMatch().match_criteria(), IS_IN);
  EXPECT_EQ(HTTPVersionMatch().match_criteria(), IS_IN);
  EXPECT_EQ(HTTPStatusMatch().match_criteria(), IS_IN);
  EXPECT_EQ(ProtocolMatch().match_criteria(), IS_IN);
  EXPECT_EQ(ProtocolMatch().protocols(), HTTP);
  // Plain numbers without a declared default read 0, so an unset bound and a bound of 0 differ
  // only in the has_ accessors.
  EXPECT_EQ(HTTPStatusRange().begin(), 0);
  EXPECT_EQ(HTTPStatusRange().end(), 0);
  EXPECT_EQ(MicroServiceMatch().match_criteria(), IS_IN);
  EXPECT_EQ(AppTagMatch().match_criteria(), BEGINS_WITH);
  EXPECT_EQ(IpAddrGroup().marathon_service_port(), 0u);

  const StringGroup group;
  EXPECT_EQ(group.type(), SG_TYPE_STRING);
  EXPECT_FALSE(group.has_type());
}

// Clear goes back to the declared default rather than to number 0, and drops presence with it.
// Both fields are first set to other values, so that a Clear that did nothing would fail.
TEST(MatchDefaults, ClearRestoresTheDefaults) {
  PathMatch path;
  path.set_match_criteria(REGEX_MATCH);
  path.set_match_case(SENSITIVE);
  path.Clear();
  EXPECT_EQ(path.match_criteria(), CONTAINS);
  EXPECT_EQ(path.match_case(), INSENSITIVE);
  EXPECT_FALSE(path.has_match_criteria());

  AppTenantMatch tenant;
  tenant.set_match_criteria(EQUALS);
  tenant.set_tenant_name("t");
  tenant.set_tenant_uuid("u");
  tenant.Clear();
  EXPECT_EQ(tenant.match_criteria(), BEGINS_WITH);
  EXPECT_FALSE(tenant.has_tenant_name());
  EXPECT_FALSE(tenant.has_tenant_uuid());
}

// ---- Encodings -------------------------------------------------------------------------------

TEST(MatchEncoding, WorkedExamples) {
  PathMatch path;
  path.set_match_criteria(CONTAINS);  // equal to the default, still written
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0) and 0x03 is the number of CONTAINS. Proto2
  // writes by presence and not by comparing with the default.
  EXPECT_EQ(path.SerializeAsString(), Bytes({0x08, 0x03}));

  PortMatch ports;
  ports.set_match_criteria(IS_IN);
  ports.add_ports(80);
  ports.add_ports(443);
  // Each port gets its own tag 0x10 (field 2, varint). 443 is 3 * 128 + 59, so it becomes 0xBB (59
  // with the continuation bit) followed by 0x03. IS_IN is number 0 and is still written, because
  // it was set.
  EXPECT_EQ(ports.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x50, 0x10, 0xBB, 0x03}));

  // Stored objects: field 100 takes the two-byte tag A2 06.
  StringGroup group;
  group.set_uuid("u");
  group.set_name("n");
  group.set_tenant_uuid("t");
  group.set_type(SG_TYPE_KEYVAL);
  // The tag is 100 << 3 | 2 = 802 = 6 * 128 + 34, which gives A2 06. The type in field 5 (tag
  // 0x28) comes before it, although tenant_uuid was set first.
  EXPECT_EQ(group.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x02, 0xA2, 0x06, 0x01, 't'}));
  group.set_description("d");
  // Description is field 99: 99 << 3 | 2 = 794 = 6 * 128 + 26, hence 9A 06. It lands between type
  // and tenant_uuid although it was set last, since fields are written by number.
  EXPECT_EQ(group.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x02, 0x9A,
                                              0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't'}));

  // A negative status code takes a ten-byte varint.
  HTTPStatusMatch status;
  status.set_match_criteria(IS_NOT_IN);
  status.add_status_codes(-1);
  // An int32 is sign-extended to 64 bits before encoding. Nine bytes of seven one-bits cover 63
  // bits, and the final 0x01 carries the last one.
  EXPECT_EQ(status.SerializeAsString(), Bytes({0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(MatchEncoding, RepeatedNumbersParsePackedAndUnpackedAndWriteUnpacked) {
  // 80 unpacked, {443, 22} packed, 8080 unpacked: appended in wire order.
  PortMatch ports;
  // 0x12 is field 2 again, now length-delimited: three bytes hold BB 03 (443) and 16 (22). The
  // closing 90 3F is 63 * 128 + 16 = 8080. A parser must accept both forms for a repeated number,
  // even mixed in one message.
  ASSERT_TRUE(ports.ParseFromString(Bytes(
      {0x08, 0x00, 0x10, 0x50, 0x12, 0x03, 0xBB, 0x03, 0x16, 0x10, 0x90, 0x3F})));
  EXPECT_THAT(ports.ports(), ElementsAre(80u, 443u, 22u, 8080u));
  // Writing follows the schema and not the input: the field is not declared packed, so the two
  // packed values come out with a tag each and the bytes differ from what was read.
  EXPECT_EQ(ports.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x50, 0x10, 0xBB, 0x03, 0x10, 0x16,
                                              0x10, 0x90, 0x3F}));

  HTTPVersionMatch versions;
  // The packed bytes 02 and 00 are ONE_ONE and ZERO_NINE. The list keeps wire order and is not
  // sorted by number.
  ASSERT_TRUE(versions.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x02, 0x02, 0x00})));
  EXPECT_THAT(versions.versions(), ElementsAre(ONE_ONE, ZERO_NINE));

  HTTPStatusMatch status;
  ASSERT_TRUE(status.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x02, 0x64, 0x65, 0x10, 0x66})));
  EXPECT_THAT(status.status_codes(), ElementsAre(100, 101, 102));
}

TEST(MatchEncoding, UndefinedMethodInAPackedListGoesToUnknownFields) {
  MethodMatch methods;
  // The packed bytes are 1 (HEAD), 9 (undefined) and 4 (POST). Only the 9 is taken out, and the
  // values around it stay in the list.
  ASSERT_TRUE(methods.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x03, 0x01, 0x09, 0x04})));
  EXPECT_THAT(methods.methods(), ElementsAre(HTTP_METHOD_HEAD, HTTP_METHOD_POST));
  ASSERT_EQ(Unknown(methods).field_count(), 1);
  EXPECT_EQ(Unknown(methods).field(0).number(), 2);
  EXPECT_EQ(Unknown(methods).field(0).varint(), 9u);
  // Unknown fields are written after the known ones, so the order 1, 9, 4 comes back as 1, 4, 9.
  // The value survives a round trip, but its place in the list does not.
  EXPECT_EQ(methods.SerializeAsString(),
            Bytes({0x08, 0x00, 0x10, 0x01, 0x10, 0x04, 0x10, 0x09}));
}

TEST(MatchEncoding, SingleValuesKeepTheLastAndListsKeepEvery) {
  ProtocolMatch protocol;
  // Despite its plural name, protocols is a single field: HTTP (0) arrives first and HTTPS (1)
  // replaces it.
  ASSERT_TRUE(protocol.ParseFromString(Bytes({0x08, 0x00, 0x10, 0x00, 0x10, 0x01})));
  EXPECT_EQ(protocol.protocols(), HTTPS);

  CookieMatch cookie;
  // Tag 0x22 is field 4 in both CookieMatch and HdrMatch, and the input has the same shape. The
  // cookie's value is a single string and keeps "b", while the header's value is a list and keeps
  // both.
  ASSERT_TRUE(cookie.ParseFromString(
      Bytes({0x08, 0x01, 0x12, 0x01, 'c', 0x22, 0x01, 'a', 0x22, 0x01, 'b'})));
  EXPECT_EQ(cookie.value(), "b");

  HdrMatch hdr;
  ASSERT_TRUE(hdr.ParseFromString(
      Bytes({0x08, 0x01, 0x12, 0x01, 'h', 0x22, 0x01, 'a', 0x22, 0x01, 'b'})));
  EXPECT_THAT(hdr.value(), ElementsAre("a", "b"));
  HostHdrMatch host;
  // Equal entries are not merged: a repeated field is a list and not a set.
  ASSERT_TRUE(host.ParseFromString(Bytes({0x08, 0x01, 0x1A, 0x01, 'a', 0x1A, 0x01, 'a'})));
  EXPECT_THAT(host.value(), ElementsAre("a", "a"));
}

TEST(MatchEncoding, ResponseTargetWritesInFieldNumberOrder) {
  ResponseMatchTarget target;
  // The fields are filled in a mixed order on purpose, so that the result can only come from the
  // field numbers.
  target.add_rsp_hdrs()->set_hdr("r");
  // Calling a mutable_ accessor is enough to make a sub-message present. Left empty, it is written
  // as a tag and a zero length, here 6A 00.
  target.mutable_status();
  target.mutable_cookie();
  target.add_hdrs()->set_hdr("h");
  target.mutable_query();
  target.mutable_host_hdr();
  target.mutable_loc_hdr();
  // The partial form does not check required fields, which matters because the sub-messages are
  // empty or only half filled.
  const std::string wire = target.SerializePartialAsString();
  // query 8, hdrs 9, cookie 10, host_hdr 11, loc_hdr 12, status 13, rsp_hdrs 14.
  EXPECT_EQ(wire, Bytes({0x42, 0x00, 0x4A, 0x03, 0x12, 0x01, 'h', 0x52, 0x00, 0x5A, 0x00, 0x62,
                         0x00, 0x6A, 0x00, 0x72, 0x03, 0x12, 0x01, 'r'}));
}

TEST(MatchEncoding, UnusedFieldNumbersStayUnknownAndAreWrittenLast) {
  struct Case {
    const char* what;
    // Not owned: it points at the locals declared below, which must outlive the table.
    google::protobuf::Message* message;
    std::string in;
    std::string out;
  };
  IpAddrMatch addr_match;
  MatchTarget target;
  ResponseMatchTarget response;
  // Each input puts the unknown field 6 (tag 0x30) ahead of a known one, and each output has them
  // swapped. For IpAddrMatch, 30 07 08 01 becomes 08 01 30 07. In the two targets the known field
  // is an empty sub-message.
  const Case cases[] = {
      {"IpAddrMatch field 6", &addr_match, Bytes({0x30, 0x07, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x30, 0x07})},
      {"MatchTarget field 6", &target, Bytes({0x30, 0x01, 0x5A, 0x00}),
       Bytes({0x5A, 0x00, 0x30, 0x01})},
      {"ResponseMatchTarget field 6", &response, Bytes({0x30, 0x01, 0x6A, 0x00}),
       Bytes({0x6A, 0x00, 0x30, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Partial parsing accepts the empty sub-messages without looking at their required fields.
    ASSERT_TRUE(c.message->ParsePartialFromString(c.in));
    EXPECT_EQ(Unknown(*c.message).field_count(), 1);
    EXPECT_EQ(c.message->SerializePartialAsString(), c.out);
  }
}

TEST(MatchEncoding, UndefinedStringGroupTypeLeavesTheFieldUnset) {
  // 28 03 is field 5, the type, with the undefined number 3. All other required fields are
  // present, so the type alone decides the outcome.
  const std::string wire =
      Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x03, 0xA2, 0x06, 0x01, 't'});
  // The bytes are well formed, yet the strict parse fails: the unknown number leaves a required
  // field unset. A sender with a newer enum value would thus have its whole object refused by this
  // reader.
  EXPECT_FALSE(StringGroup().ParseFromString(wire));
  StringGroup group;
  ASSERT_TRUE(group.ParsePartialFromString(wire));
  EXPECT_FALSE(group.has_type());
  // After a partial parse the getter gives the default, which looks like a valid type. Only
  // has_type() or the unknown fields reveal that something else was sent.
  EXPECT_EQ(group.type(), SG_TYPE_STRING);
  EXPECT_FALSE(group.IsInitialized());
  // 28 03 now follows tenant_uuid, because it is written from the unknown fields and no longer as
  // the type.
  EXPECT_EQ(group.SerializePartialAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't', 0x28, 0x03}));

  MicroServiceMatch ms;
  ASSERT_TRUE(ms.ParsePartialFromString(Bytes({0x08, 0x02})));
  EXPECT_FALSE(ms.has_match_criteria());
  EXPECT_EQ(ms.match_criteria(), IS_IN);
  // Here even 0 is undefined: the enum's first value, BEGINS_WITH, is what an unset field reads,
  // but it is not number 0.
  for (int n : {0, 11}) {
    AppTagMatch tag;
    ASSERT_TRUE(tag.ParsePartialFromString(Bytes({0x08, n})));
    EXPECT_FALSE(tag.has_match_criteria()) << n;
    EXPECT_FALSE(tag.IsInitialized()) << n;
  }
}

TEST(MatchMerge, ScalarsOverwriteListsAppendAndSubMessagesMerge) {
  PortMatch target;
  target.set_match_criteria(IS_NOT_IN);
  target.add_ports(443);
  PortMatch source;
  // IS_IN is number 0, yet it overwrites IS_NOT_IN, because merging goes by presence and not by
  // whether the value is zero.
  source.set_match_criteria(IS_IN);
  source.add_ports(80);
  target.MergeFrom(source);
  EXPECT_EQ(target.match_criteria(), IS_IN);
  EXPECT_THAT(target.ports(), ElementsAre(443u, 80u));
  PortMatch no_criteria;
  no_criteria.add_ports(8);
  target.MergeFrom(no_criteria);
  EXPECT_EQ(target.match_criteria(), IS_IN);

  MatchTarget a;
  a.mutable_cookie()->set_name("sid");
  a.add_hdrs()->set_hdr("x");
  MatchTarget b;
  b.mutable_cookie()->set_value("v");
  b.add_hdrs()->set_hdr("y");
  // The two cookies are combined field by field, so name comes from a and value from b. Headers
  // are appended whole and are not matched up by position or name.
  a.MergeFrom(b);
  EXPECT_EQ(a.cookie().name(), "sid");
  EXPECT_EQ(a.cookie().value(), "v");
  ASSERT_EQ(a.hdrs_size(), 2);
  EXPECT_EQ(a.hdrs(0).hdr(), "x");
  EXPECT_EQ(a.hdrs(1).hdr(), "y");
}

// ---- Required fields -------------------------------------------------------------------------

TEST(MatchInitialization, RequiredFieldsAndTheElementsTheyReach) {
  StringGroup group;
  EXPECT_FALSE(group.IsInitialized());
  group.set_uuid("u");
  group.set_name("n");
  group.set_tenant_uuid("t");
  EXPECT_FALSE(group.IsInitialized());  // type reads SG_TYPE_STRING but is unset
  group.set_type(SG_TYPE_STRING);
  EXPECT_TRUE(group.IsInitialized());
  // The check descends into repeated sub-messages, so one incomplete entry makes an otherwise
  // complete group invalid.
  group.add_kv()->set_value("v");  // an entry without key
  EXPECT_FALSE(group.IsInitialized());
  group.mutable_kv(0)->set_key("k");
  EXPECT_TRUE(group.IsInitialized());

  IpAddrGroup ipgroup;
  ipgroup.set_uuid("u");
  ipgroup.set_name("n");
  ipgroup.set_tenant_uuid("t");
  EXPECT_TRUE(ipgroup.IsInitialized());
  // Each faulty variant starts from a copy of the valid group, so that the failure can only come
  // from the element added to it.
  IpAddrGroup bad_range = ipgroup;
  auto* range = bad_range.add_ranges();
  // The begin address gets both its addr and its type; the range is given no end.
  range->mutable_begin()->set_addr("10.0.0.1");
  range->mutable_begin()->set_type(V4);
  EXPECT_FALSE(bad_range.IsInitialized());
  IpAddrGroup bad_port = ipgroup;
  bad_port.add_ip_ports()->set_hostname("h");
  EXPECT_FALSE(bad_port.IsInitialized());

  // The targets have no required fields of their own, so an empty target is valid and encodes to
  // nothing. Any sub-message that is present must still be complete.
  EXPECT_TRUE(MatchTarget().IsInitialized());
  EXPECT_EQ(MatchTarget().SerializeAsString(), "");
  EXPECT_TRUE(ResponseMatchTarget().IsInitialized());
  MatchTarget target;
  // The accessor alone makes client_ip present without its criteria and turns a valid target into
  // an invalid one. To only look at a field, use client_ip() or has_client_ip().
  target.mutable_client_ip();
  EXPECT_FALSE(target.IsInitialized());
  ResponseMatchTarget response;
  response.add_rsp_hdrs()->set_match_criteria(HDR_EXISTS);  // no hdr
  EXPECT_FALSE(response.IsInitialized());

  IpAddrMatch addrs;
  addrs.set_match_criteria(IS_IN);
  addrs.add_addrs()->set_addr("10.0.0.1");
  EXPECT_FALSE(addrs.IsInitialized());
  // The error text gives the path with the list index, so it names the exact element that is
  // incomplete.
  EXPECT_THAT(addrs.InitializationErrorString(), ::testing::HasSubstr("addrs[0].type"));

  HTTPStatusMatch status;
  status.set_match_criteria(IS_IN);
  // A range needs both bounds: a lone begin does not stand for a single code.
  status.add_ranges()->set_begin(500);
  EXPECT_FALSE(status.IsInitialized());

  HTTPStatusRange reversed;  // begin above end is fine
  reversed.set_begin(599);
  reversed.set_end(500);
  EXPECT_TRUE(reversed.IsInitialized());

  MicroServiceMatch ms;
  ms.set_match_criteria(IS_NOT_IN);
  EXPECT_TRUE(ms.IsInitialized());  // f_mandatory is for the API layer only

  // Option limits are not enforced by the classes.
  PortMatch odd;
  // An empty list, port 0 and port 70000 all pass here, although the descriptor options of ports
  // say at least one element and 1-65535. Code that takes these messages from the wire cannot rely
  // on those limits.
  odd.set_match_criteria(IS_IN);
  EXPECT_TRUE(odd.IsInitialized());
  odd.add_ports(0);
  odd.add_ports(70000);
  EXPECT_TRUE(odd.IsInitialized());
  ProtocolMatch protocol;
  protocol.set_match_criteria(IS_IN);
  // The getter would already read HTTP, but a required field counts only once it has been set.
  EXPECT_FALSE(protocol.IsInitialized());
  protocol.set_protocols(HTTP);
  EXPECT_TRUE(protocol.IsInitialized());
}

TEST(MatchUtf8, InvalidTextIsReportedUnderTheFieldNameAndKept) {
  // Routing and capture must both be in place before the parse, since the message is logged during
  // parsing.
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. Proto2 reports such text
  // without rejecting it, so the parse succeeds and the same bytes are written back.
  const std::string wire = Bytes({0x08, 0x01, 0x12, 0x02, 0xC3, 0x28});
  HdrMatch hdr;
  ASSERT_TRUE(hdr.ParseFromString(wire));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "HdrMatch.hdr"));
  EXPECT_EQ(hdr.SerializeAsString(), wire);
}

// ---- Option values ---------------------------------------------------------------------------

TEST(MatchOptions, MessageOptions) {
  const auto& ipgroup = IpAddrGroup::descriptor()->options();
  EXPECT_EQ(ipgroup.GetExtension(m_must), "IpAddrGroupCheck");
  EXPECT_EQ(ipgroup.GetExtension(m_transform), "IpAddrGroupTransform");
  // HasExtension shows that the option is really set, and GetExtension that it is set to true. An
  // absent bool option would simply read false.
  EXPECT_TRUE(ipgroup.HasExtension(db_notification));
  EXPECT_TRUE(ipgroup.GetExtension(db_notification));

  const auto& group = StringGroup::descriptor()->options();
  EXPECT_EQ(group.GetExtension(m_must), "StringGroupCheck");
  // Absence has to be tested with HasExtension, because GetExtension returns a default for a
  // missing option.
  EXPECT_FALSE(group.HasExtension(db_notification));
  EXPECT_FALSE(group.HasExtension(m_transform));

  EXPECT_TRUE(MicroServiceGroup::descriptor()->options().GetExtension(db_notification));
  // The first key is the option extension, and the string is the value it holds on KeyValue.
  EXPECT_EQ(KeyValue::descriptor()->options().GetExtension(key), "key");

  for (const Descriptor* d : {HdrMatch::descriptor(), CookieMatch::descriptor(),
                              HostHdrMatch::descriptor(), LocationHdrMatch::descriptor()}) {
    EXPECT_EQ(d->options().GetExtension(m_default), "MatchDefault") << d->name();
  }
  // With the eight messages checked above, these fifteen cover all 23 in the file. A size of zero
  // excludes every option, including ones this test does not know by name. A new message should
  // join one of the groups.
  for (const Descriptor* d :
       {IpAddrMatch::descriptor(), PortMatch::descriptor(), ProtocolMatch::descriptor(),
        MethodMatch::descriptor(), HTTPVersionMatch::descriptor(), StringMatch::descriptor(),
        PathMatch::descriptor(), QueryMatch::descriptor(), HTTPStatusRange::descriptor(),
        HTTPStatusMatch::descriptor(), MatchTarget::descriptor(),
        ResponseMatchTarget::descriptor(), MicroServiceMatch::descriptor(),
        AppTagMatch::descriptor(), AppTenantMatch::descriptor()}) {
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
}

TEST(MatchOptions, ReferencesAndOwners) {
  struct Case {
    const Descriptor* message;
    const char* field;
    const char* refers;      // nullptr: absent
    const char* belongs;     // nullptr: absent
  };
  // The names are plain strings that protoc does not resolve. MicroService and Tenant, for
  // instance, are not messages of match.proto, so a misspelt name would compile and only show up
  // here.
  const Case cases[] = {
      {IpAddrMatch::descriptor(), "group_uuids", "IpAddrGroup", nullptr},
      {StringMatch::descriptor(), "string_group_uuids", "StringGroup", nullptr},
      {PathMatch::descriptor(), "string_group_uuids", "StringGroup", nullptr},
      {QueryMatch::descriptor(), "string_group_uuids", "StringGroup", nullptr},
      {MicroServiceGroup::descriptor(), "service_uuids", "MicroService", nullptr},
      {MicroServiceMatch::descriptor(), "group_uuid", "MicroServiceGroup", nullptr},
      {IpAddrGroup::descriptor(), "tenant_uuid", nullptr, "Tenant"},
      {StringGroup::descriptor(), "tenant_uuid", nullptr, "Tenant"},
      {MicroServiceGroup::descriptor(), "tenant_uuid", nullptr, "Tenant"},
      {AppTenantMatch::descriptor(), "tenant_uuid", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->name()) + "." + c.field);
    const auto& o = Opts(c.message, c.field);
    // Presence is compared in both directions, so an option that appears where the table has
    // nullptr fails as well. The value is compared only for a non-null entry, because a
    // std::string must not be compared with a null pointer.
    EXPECT_EQ(o.HasExtension(refers_to), c.refers != nullptr);
    if (c.refers != nullptr) EXPECT_EQ(o.GetExtension(refers_to), c.refers);
    EXPECT_EQ(o.HasExtension(belongs_to), c.belongs != nullptr);
    if (c.belongs != nullptr) EXPECT_EQ(o.GetExtension(belongs_to), c.belongs);
  }
}

TEST(MatchOptions, FieldOptionsTheConfigurationLayerReads) {
  const auto& ports = Opts(PortMatch::descriptor(), "ports");
  EXPECT_EQ(ports.GetExtension(f_description), "Listening TCP port(s)");
  EXPECT_EQ(ports.GetExtension(min_elements), 1);
  // The range is stored as text, so whoever reads the option has to parse it.
  EXPECT_EQ(ports.GetExtension(range), "1-65535");
  EXPECT_EQ(Opts(MethodMatch::descriptor(), "methods").GetExtension(min_elements), 1);
  EXPECT_EQ(Opts(HTTPVersionMatch::descriptor(), "versions").GetExtension(min_elements), 1);

  for (const auto& [d, f] : std::vector<std::pair<const Descriptor*, const char*>>{
           {StringMatch::descriptor(), "match_str"},
           {PathMatch::descriptor(), "match_str"},
           {QueryMatch::descriptor(), "match_str"},
           {HdrMatch::descriptor(), "value"},
           {CookieMatch::descriptor(), "value"},
           {HostHdrMatch::descriptor(), "value"},
           {LocationHdrMatch::descriptor(), "value"}}) {
    EXPECT_TRUE(Opts(d, f).GetExtension(f_skip_input_check)) << d->name() << "." << f;
  }
  // Only the header's value carries the skip option; its name, hdr, does not.
  EXPECT_FALSE(Opts(HdrMatch::descriptor(), "hdr").HasExtension(f_skip_input_check));

  EXPECT_TRUE(Opts(IpAddrGroup::descriptor(), "addrs").GetExtension(f_create_heat_resource));
  // Mandatory here is only an option value. To the generated class group_uuid stays optional,
  // which is why a MicroServiceMatch with just its criteria counts as initialized.
  EXPECT_TRUE(Opts(MicroServiceMatch::descriptor(), "group_uuid").GetExtension(f_mandatory));
  // The help text of tenant_name ends in a blank.
  EXPECT_EQ(Opts(AppTenantMatch::descriptor(), "tenant_name").GetExtension(f_description),
            "Name of the tenant ");
  EXPECT_EQ(Opts(PathMatch::descriptor(), "match_criteria").GetExtension(f_description),
            "Criterion to use for matching the path in the HTTP request URI.");
  // The response target's hdrs differs from the request target's in its help text only.
  EXPECT_EQ(Opts(MatchTarget::descriptor(), "hdrs").GetExtension(f_description),
            "Configure HTTP header(s)");
  EXPECT_EQ(Opts(ResponseMatchTarget::descriptor(), "hdrs").GetExtension(f_description),
            "Configure HTTP headers");
  EXPECT_EQ(Opts(IpAddrGroup::descriptor(), "marathon_service_port")
                .GetExtension(f_description),
            "Task port associated with marathon service port. If Marathon app has multiple "
            "service ports, this is required. Else, the first task port is used");

  // Stored objects: description carries nothing, tenant_uuid only its owner.
  for (const Descriptor* d :
       {IpAddrGroup::descriptor(), StringGroup::descriptor(), MicroServiceGroup::descriptor()}) {
    // Zero bytes means no option of any kind, whereas tenant_uuid below is checked only for a
    // missing help text because it carries belongs_to.
    EXPECT_EQ(Opts(d, "description").ByteSizeLong(), 0u) << d->name();
    EXPECT_FALSE(Opts(d, "tenant_uuid").HasExtension(f_description)) << d->name();
  }

  const auto* keyval = StringGroupType_descriptor()->FindValueByName("SG_TYPE_KEYVAL");
  // The lookup gives null for a name the enum does not have, so the test must stop here before the
  // options are read.
  ASSERT_NE(keyval, nullptr);
  EXPECT_EQ(keyval->options().GetExtension(text),
            "StringGroup is a collection of (Key,Value) pairs");
  // text and e_description are separate extensions, and setting one does not fill the other.
  EXPECT_FALSE(keyval->options().HasExtension(e_description));
}

}  // namespace
