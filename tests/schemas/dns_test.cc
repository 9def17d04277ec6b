// DNS records: declaration layout, protocol numbers of the enums, declared
// defaults, required fields, unknown data, encodings and the help texts read
// through the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dns.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Looks the schema up by its registered name in the pool of compiled-in descriptors.
// FindFileByName returns nullptr when that name is not registered, so a renamed proto file shows
// up as a null here. The pool owns the result, and callers must not delete it.
const FileDescriptor* DnsFile() {
  return DescriptorPool::generated_pool()->FindFileByName("dns.proto");
}

// "name=number label type" for each field, in declaration order.
std::vector<std::string> Layout(const Descriptor* d) {
  // The index i follows declaration order, not field numbers, so moving a field in the schema
  // changes the result even when its number stays the same. The tests compare the whole vector,
  // which makes an added, removed or reordered field fail as well.
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const char* label = f->is_required() ? "required" : f->is_repeated() ? "repeated" : "optional";
    // type_name() says just "message" or "enum" for such fields, so the referenced type's own name
    // is tried first. Scalars have neither descriptor and fall through to names such as "uint32".
    std::string type = f->message_type() ? f->message_type()->name()
                       : f->enum_type()  ? f->enum_type()->name()
                                         : f->type_name();
    // The SRV port, for example, becomes "port=4 required uint32".
    out.push_back(f->name() + "=" + std::to_string(f->number()) + " " + label + " " + type);
  }
  return out;
}

// Builds an address with both of its fields set. V4 has the value 0, yet setting it explicitly
// still puts it on the wire, as the trailing 0x10 0x00 of the address in KnownEncodings shows.
IpAddr Addr(const char* a) {
  IpAddr ip;
  ip.set_addr(a);
  ip.set_type(V4);
  return ip;
}

// Pins the file's outer shape: a single import, no package, no services or extensions, and the
// exact order of its top-level types.
TEST(DnsFile, ImportsOptionsAloneAndDeclaresInOrder) {
  const FileDescriptor* file = DnsFile();
  ASSERT_NE(file, nullptr);
  // This must be an ASSERT, because dependency(0) below is valid only when an import exists.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<std::string> messages, enums;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
    // message_type(i) walks top-level messages, so a nested one would be missing from the list.
    // Requiring zero nested types makes the eight names below the complete set of messages.
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
  }
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  EXPECT_THAT(messages, ::testing::ElementsAre("DnsSrvRdata", "DnsARdata", "DnsAAAARdata",
                                               "DnsCnameRdata", "DnsNsRdata", "DnsRecord",
                                               "DnsRrSet", "DnsInfo"));
  EXPECT_THAT(enums, ::testing::ElementsAre("DnsTransportProtocol", "DnsOpcode", "DnsRecordType",
                                            "DnsRcode", "DnsEdnsOptionCode",
                                            "DnsRecordResponseAlgorithm", "DnsMessageSection",
                                            "DnsErrorResponseType", "DnsEntryType"));
}

// Pins the wire contract of each message. A changed number or type would make stored data decode
// differently, and a changed label would alter which messages count as complete.
TEST(DnsFile, FieldNumbersLabelsAndTypes) {
  using ::testing::ElementsAre;
  EXPECT_THAT(Layout(DnsSrvRdata::descriptor()),
              ElementsAre("priority=1 optional uint32", "weight=2 optional uint32",
                          "target=3 optional string", "port=4 required uint32"));
  EXPECT_THAT(Layout(DnsARdata::descriptor()), ElementsAre("ip_address=1 required IpAddr"));
  EXPECT_THAT(Layout(DnsAAAARdata::descriptor()), ElementsAre("ip6_address=1 required IpAddr"));
  EXPECT_THAT(Layout(DnsCnameRdata::descriptor()), ElementsAre("cname=1 required string"));
  EXPECT_THAT(Layout(DnsNsRdata::descriptor()),
              ElementsAre("nsname=1 required string", "ip_address=2 optional IpAddr",
                          "ip6_address=3 optional IpAddr"));
  // The numbers jump from 12 to 30 before description, which is why that field needs a longer tag
  // on the wire.
  EXPECT_THAT(Layout(DnsRecord::descriptor()),
              ElementsAre("fqdn=1 repeated string", "type=2 required DnsRecordType",
                          "ttl=3 optional uint32", "ip_address=4 repeated DnsARdata",
                          "service_locator=5 repeated DnsSrvRdata", "cname=6 optional DnsCnameRdata",
                          "ns=7 repeated DnsNsRdata", "num_records_in_response=8 optional uint32",
                          "algorithm=9 optional DnsRecordResponseAlgorithm",
                          "wildcard_match=10 optional bool", "delegated=11 optional bool",
                          "ip6_address=12 repeated DnsAAAARdata", "description=30 optional string"));
  // The record set is numbered differently from DnsRecord although it reuses the same data types:
  // field 4 is the ttl here but the IPv4 addresses there. Bytes of one message therefore can't be
  // read as the other. Number 3 is not used.
  EXPECT_THAT(Layout(DnsRrSet::descriptor()),
              ElementsAre("fqdn=1 optional string", "type=2 optional DnsRecordType",
                          "ttl=4 optional uint32", "ip_addresses=5 repeated DnsARdata",
                          "cname=6 optional DnsCnameRdata", "nses=7 repeated DnsNsRdata",
                          "ip6_addresses=8 repeated DnsAAAARdata"));
  EXPECT_THAT(Layout(DnsInfo::descriptor()),
              ElementsAre("fqdn=1 optional string", "ttl=2 optional uint32",
                          "type=3 optional DnsRecordType", "num_records_in_response=4 optional uint32",
                          "algorithm=5 optional DnsRecordResponseAlgorithm",
                          "cname=6 optional DnsCnameRdata", "metadata=7 optional string"));
}

// Compares each enum's full value list with the expected numbers, then probes numbers that must
// stay undeclared.
TEST(DnsEnums, ValuesCarryTheProtocolNumbersInDeclarationOrder) {
  struct Case {
    const EnumDescriptor* e;
    std::vector<int> numbers;
    // These are gaps and neighbours of the declared range. For DnsOpcode, 3 lies in the gap
    // between 2 and 4, and 6 is just past the end. Declaring one of them later means moving it to
    // the other list.
    std::vector<int> invalid;
  };
  const Case cases[] = {
      {DnsTransportProtocol_descriptor(), {1, 2}, {0, 3}},
      {DnsOpcode_descriptor(), {0, 1, 2, 4, 5}, {3, 6}},
      {DnsRecordType_descriptor(),
       {0, 1, 2, 5, 6, 12, 13, 15, 16, 17, 25, 28, 33, 41, 46, 252, 255},
       {3, 4, 48, 251, 253, 256}},
      {DnsRcode_descriptor(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, -1}},
      {DnsEdnsOptionCode_descriptor(), {3, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 2, 4, 14}},
      {DnsRecordResponseAlgorithm_descriptor(), {1, 2}, {0, 3}},
      {DnsMessageSection_descriptor(), {1, 2, 3, 4}, {0, 5}},
      {DnsErrorResponseType_descriptor(), {1, 2}, {0, 3}},
      {DnsEntryType_descriptor(), {0, 1, 2, 3, 4, 5}, {6}},
  };
  for (const Case& c : cases) {
    // Adds the enum's name to failures inside the loop, which would otherwise all point at the
    // same lines.
    SCOPED_TRACE(c.e->name());
    std::vector<int> declared;
    for (int i = 0; i < c.e->value_count(); ++i) declared.push_back(c.e->value(i)->number());
    // Vector equality covers count, order and values together, so appending a value to an enum
    // fails here until the table is extended.
    EXPECT_EQ(declared, c.numbers);
    for (int n : c.invalid) EXPECT_EQ(c.e->FindValueByNumber(n), nullptr) << n;
  }
  // The generated validity tests agree with the descriptors.
  EXPECT_TRUE(DnsRecordType_IsValid(25));
  EXPECT_FALSE(DnsRecordType_IsValid(48));
  EXPECT_FALSE(DnsOpcode_IsValid(3));
  EXPECT_FALSE(DnsEdnsOptionCode_IsValid(4));
  EXPECT_EQ(DnsRecordType_Name(DNS_RECORD_DNSKEY), "DNS_RECORD_DNSKEY");
  EXPECT_EQ(DNS_RECORD_DNSKEY, 25);
  EXPECT_EQ(DNS_RECORD_AXFR, 252);
  EXPECT_EQ(EDNS_OPTION_CODE_CLIENT_SUBNET, 8);
  EXPECT_EQ(DNS_RCODE_NOTZONE, 10);
}

// Checks sample texts word for word, then sweeps all the values of the file's enums for which
// options are present.
TEST(DnsEnums, HelpTextsReadThroughDescriptors) {
  struct Case {
    const EnumDescriptor* e;
    int number;
    // This member shares its name with the option's extension identifier. There is no clash: the
    // bare name used with GetExtension below finds the extension, while c.e_description is the
    // expected string.
    const char* e_description;
    const char* text;  // nullptr: no text option
  };
  const Case cases[] = {
      {DnsTransportProtocol_descriptor(), 2, "DNS over TCP", nullptr},
      {DnsOpcode_descriptor(), 1, "Inverse DNS Query (now obsolete) message", nullptr},
      {DnsRecordType_descriptor(), 0, "Invalid Record", nullptr},
      {DnsRecordType_descriptor(), 25, "KEY Record", nullptr},
      {DnsRecordType_descriptor(), 5, "CNAME Record for the canonical (real) name of an alias", nullptr},
      {DnsRcode_descriptor(), 6,
       "DNS query failed since the requested domain name ought not to exist, but exist.", nullptr},
      {DnsEdnsOptionCode_descriptor(), 5, "DNSSEC algorithms understood by client", nullptr},
      {DnsRecordResponseAlgorithm_descriptor(), 2,
       "Use a hash of the source IP (LDNS) to pick from the list of configured entries in the DNS "
       "record to provide in response to DNS requests.",
       nullptr},
      {DnsMessageSection_descriptor(), 4, "Additional section", "Additional section"},
      {DnsErrorResponseType_descriptor(), 1,
       "Respond with a relevant error code e.g. NXDOMAIN response for non-existent records, empty "
       "NOERROR response for unsupported queries, etc.",
       "Respond to unhandled DNS requests"},
      {DnsErrorResponseType_descriptor(), 2,
       "No response for the client query when an error is encountered. Query is passed through to "
       "upstream DNS servers if such a passthrough pool is configured, and no local record exists.",
       "Drop unhandled DNS requests"},
      {DnsEntryType_descriptor(), 4, "Response through Policy", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name() + " " + std::to_string(c.number));
    const auto* v = c.e->FindValueByNumber(c.number);
    // Stops the test before v is dereferenced if the number is not declared.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->options().GetExtension(e_description), c.e_description);
    // Presence is tested separately because GetExtension returns a default for an absent option,
    // so an empty result alone can't tell absent from set to empty.
    EXPECT_EQ(v->options().HasExtension(text), c.text != nullptr);
    if (c.text) EXPECT_EQ(v->options().GetExtension(text), c.text);
  }

  // Every value carries e_description; only two enums carry text. Several
  // EDNS option codes carry an e_description that is present but empty.
  std::set<int> empty_edns;
  const FileDescriptor* file = DnsFile();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    // The text option is all or nothing per enum: every value of these two must have it and no
    // value of the others may. Giving it to another enum means extending this condition.
    const bool with_text = e->name() == "DnsMessageSection" || e->name() == "DnsErrorResponseType";
    for (int k = 0; k < e->value_count(); ++k) {
      const auto& opts = e->value(k)->options();
      EXPECT_TRUE(opts.HasExtension(e_description)) << e->value(k)->name();
      EXPECT_EQ(opts.HasExtension(text), with_text) << e->value(k)->name();
      // Comparing pointers works because the generated accessor and the file's enum list hand out
      // the same descriptor object from the generated pool.
      if (e == DnsEdnsOptionCode_descriptor() && opts.GetExtension(e_description).empty()) {
        empty_edns.insert(e->value(k)->number());
      }
    }
  }
  // The remaining option codes, 5, 6, 8 and 11, must have non-empty text. Filling in one of the
  // empty descriptions requires removing its number here. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(empty_edns, (std::set<int>{3, 7, 9, 10, 12, 13}));
}

// Reads the descriptive options attached to messages and fields. They are metadata that the
// protobuf runtime carries along without acting on them, so these checks cover the declared texts
// and limits, not behaviour.
TEST(DnsMessages, FieldOptionsReadThroughDescriptors) {
  EXPECT_EQ(DnsInfo::descriptor()->options().GetExtension(key), "fqdn");
  EXPECT_FALSE(DnsRecord::descriptor()->options().HasExtension(key));

  // The options object belongs to the descriptor, so holding a reference to it is fine for the
  // rest of the test.
  const auto& srv_priority = Field(DnsSrvRdata::descriptor(), "priority")->options();
  // The range is a plain string. A larger uint32 such as 70000 could still be stored in the field.
  EXPECT_EQ(srv_priority.GetExtension(range), "0-65535");
  EXPECT_EQ(srv_priority.GetExtension(f_description),
            "Priority of the target hosting the service, low value implies higher priority for "
            "this service record");
  EXPECT_EQ(Field(DnsSrvRdata::descriptor(), "port")->options().GetExtension(f_description),
            "Service port");

  const auto& rec_num = Field(DnsRecord::descriptor(), "num_records_in_response")->options();
  EXPECT_EQ(rec_num.GetExtension(f_description),
            "Specifies the number of records returned by the DNS service. Enter 0 to return all "
            "records. Default is 0");
  // The value is text with its own brace and quote syntax, compared character for character, so
  // even a spacing change fails.
  EXPECT_EQ(rec_num.GetExtension(special_values), "{ 0: 'Return all records' }");
  EXPECT_EQ(rec_num.GetExtension(range), "0-20");
  EXPECT_EQ(rec_num.GetExtension(introduced_in), "17.1.1");

  EXPECT_EQ(Field(DnsRecord::descriptor(), "fqdn")->options().GetExtension(min_elements), 1);
  // This limit and the 13 for ns are the ones that TypeToDataPairingAndElementLimitsAreNotEnforced
  // goes beyond by one each.
  EXPECT_EQ(Field(DnsRecord::descriptor(), "ip_address")->options().GetExtension(max_elements), 4);
  EXPECT_EQ(Field(DnsRecord::descriptor(), "ns")->options().GetExtension(max_elements), 13);
  EXPECT_EQ(Field(DnsRecord::descriptor(), "delegated")->options().GetExtension(introduced_in),
            "17.1.2");
  EXPECT_EQ(Field(DnsRecord::descriptor(), "description")->options().GetExtension(f_description),
            "Details of DNS record");
  EXPECT_EQ(Field(DnsAAAARdata::descriptor(), "ip6_address")->options().GetExtension(introduced_in),
            "18.1.1");

  // Three record-set fields are mandatory for the API only; none is required.
  for (const char* name : {"fqdn", "type", "ttl"}) {
    const FieldDescriptor* f = Field(DnsRrSet::descriptor(), name);
    // f_mandatory is an option, unlike the required label, and IsInitialized() does not look at
    // it. An empty DnsRrSet therefore still counts as complete.
    EXPECT_TRUE(f->options().GetExtension(f_mandatory)) << name;
    EXPECT_EQ(f->options().GetExtension(introduced_in), "17.2.12, 18.1.2") << name;
    EXPECT_FALSE(f->is_required()) << name;
  }
  EXPECT_FALSE(Field(DnsRrSet::descriptor(), "nses")->options().HasExtension(f_mandatory));
  // The upper bound is 2^31 - 1, about half of what the uint32 field can hold.
  EXPECT_EQ(Field(DnsRrSet::descriptor(), "ttl")->options().GetExtension(range), "0-2147483647");
  EXPECT_EQ(Field(DnsRrSet::descriptor(), "ip6_addresses")->options().GetExtension(introduced_in),
            "18.1.2");

  const auto& metadata = Field(DnsInfo::descriptor(), "metadata")->options();
  EXPECT_TRUE(metadata.GetExtension(f_readonly));
  EXPECT_EQ(metadata.GetExtension(introduced_in), "17.2.2");
  EXPECT_EQ(Field(DnsInfo::descriptor(), "num_records_in_response")->options().GetExtension(f_description),
            "Specifies the number of records returned for this FQDN. Enter 0 to return all records. "
            "Default is 0");
  EXPECT_EQ(Field(DnsInfo::descriptor(), "cname")->options().GetExtension(f_description),
            "Canonical name in CNAME record.");
}

// Shows that reading a default is separate from having a value: getters return the declared
// default while the has_ methods stay false and nothing is serialized.
TEST(DnsDefaults, FreshDnsInfoReadsItsDeclaredDefaultsAndWritesNothing) {
  DnsInfo info;
  EXPECT_EQ(info.type(), DNS_RECORD_A);
  EXPECT_EQ(info.num_records_in_response(), 1u);  // not the 0 its help text names
  EXPECT_EQ(info.algorithm(), DNS_RECORD_RESPONSE_CONSISTENT_HASH);
  EXPECT_FALSE(info.has_type());
  EXPECT_FALSE(info.has_num_records_in_response());
  EXPECT_FALSE(info.has_algorithm());
  EXPECT_TRUE(info.IsInitialized());
  EXPECT_EQ(info.SerializeAsString(), "");

  // Setting a value equal to the default still writes it; clearing restores
  // the default reading.
  info.set_num_records_in_response(1);
  // The tag is (4 << 3) | 0 = 0x20, followed by the value 1. Writing depends on presence, not on
  // whether the value differs from the default.
  EXPECT_EQ(info.SerializeAsString(), Bytes({0x20, 0x01}));
  info.set_num_records_in_response(0);
  // An explicit 0 is also written, and it has to be: a reader that found the field absent would
  // see the default 1 instead.
  EXPECT_EQ(info.SerializeAsString(), Bytes({0x20, 0x00}));
  info.Clear();
  // Clear() drops the presence bit and puts back the declared default, so the result is 1 and not
  // zero.
  EXPECT_EQ(info.num_records_in_response(), 1u);
}

// Covers defaults written in the schema as well as those implied by the type, where an enum falls
// back to its first declared value.
TEST(DnsDefaults, DeclaredAndImplicitDefaults) {
  DnsRecord record;
  // DnsInfo declares other defaults for its fields of the same names: consistent hash and 1
  // record, against round robin and 0 here. Code that copies between the two messages must copy
  // values explicitly, since leaving a field unset changes what a reader sees.
  EXPECT_EQ(record.algorithm(), DNS_RECORD_RESPONSE_ROUND_ROBIN);
  EXPECT_EQ(record.num_records_in_response(), 0u);
  EXPECT_FALSE(record.wildcard_match());
  EXPECT_FALSE(record.delegated());
  EXPECT_EQ(record.type(), DNS_RECORD_OTHER);  // first value; no default declared
  EXPECT_EQ(DnsRrSet().type(), DNS_RECORD_OTHER);

  struct Case {
    const Descriptor* d;
    const char* field;
    // True when the schema spells out a default. The getter can't show this: an unset ttl and an
    // unset priority both read 0, but only priority declares it.
    bool declared;
  };
  const Case cases[] = {
      {DnsSrvRdata::descriptor(), "priority", true},
      {DnsSrvRdata::descriptor(), "weight", true},
      {DnsSrvRdata::descriptor(), "target", true},
      {DnsSrvRdata::descriptor(), "port", false},
      {DnsRecord::descriptor(), "type", false},
      {DnsRecord::descriptor(), "ttl", false},
      {DnsRecord::descriptor(), "num_records_in_response", true},
      {DnsRecord::descriptor(), "algorithm", true},
      {DnsRecord::descriptor(), "wildcard_match", true},
      {DnsRecord::descriptor(), "delegated", true},
      {DnsRecord::descriptor(), "description", false},
      {DnsRrSet::descriptor(), "type", false},
      {DnsRrSet::descriptor(), "ttl", false},
      {DnsInfo::descriptor(), "ttl", false},
      {DnsInfo::descriptor(), "type", true},
      {DnsInfo::descriptor(), "num_records_in_response", true},
      {DnsInfo::descriptor(), "algorithm", true},
      {DnsInfo::descriptor(), "metadata", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field(c.d, c.field)->has_default_value(), c.declared) << c.d->name() << "." << c.field;
  }
}

// Ties the default host name to its help text without repeating the name here, so changing one in
// the schema without the other fails.
TEST(DnsDefaults, SrvTargetDefaultIsAPlaceholderHostNameItsHelpTextShows) {
  DnsSrvRdata srv;
  const std::string host = srv.target();
  EXPECT_FALSE(srv.has_target());
  // front() and back() below need a non-empty string, hence the ASSERT.
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(std::count(host.begin(), host.end(), '.'), 1) << host;  // two labels
  EXPECT_NE(host.front(), '.');
  EXPECT_NE(host.back(), '.');
  // The descriptor and the generated getter must report the same default.
  EXPECT_EQ(Field(DnsSrvRdata::descriptor(), "target")->default_value_string(), host);

  const std::string help =
      Field(DnsSrvRdata::descriptor(), "target")->options().GetExtension(f_description);
  EXPECT_NE(help.find("'" + host + "' is valid"), std::string::npos) << help;
  // The help text must quote the same name with a trailing dot as the invalid form, so the host
  // name is expected without the root dot.
  EXPECT_NE(help.find("'" + host + ".' is not valid"), std::string::npos) << help;
  EXPECT_EQ(srv.priority(), 0u);
  EXPECT_EQ(srv.weight(), 0u);
  // port is the one required field, and the defaults of the other three do not stand in for it.
  EXPECT_FALSE(srv.IsInitialized());
  srv.set_port(53);
  EXPECT_TRUE(srv.IsInitialized());
  // 0x20 is the tag of field 4 and 0x35 is 53.
  EXPECT_EQ(srv.SerializeAsString(), Bytes({0x20, 0x35}));  // the default target is not written
}

// Walks a record through incomplete and complete states, showing that a required field counts only
// once the message holding it is present.
TEST(DnsMessages, InitializationFollowsRequiredFieldsDownTheTree) {
  EXPECT_TRUE(DnsRrSet().IsInitialized());
  EXPECT_TRUE(DnsInfo().IsInitialized());

  DnsRecord record;
  record.add_fqdn("www.test.local");
  EXPECT_FALSE(record.IsInitialized());
  // The string lists the paths of missing required fields. Each step leaves exactly one missing,
  // so comparing the whole string works.
  EXPECT_EQ(record.InitializationErrorString(), "type");
  record.set_type(DNS_RECORD_CNAME);
  EXPECT_TRUE(record.IsInitialized());

  // Calling a mutable_ accessor is enough to mark the submessage present, even if nothing is set
  // in it. Code that merely wants to look should use the const getter, or it can make a complete
  // record incomplete.
  record.mutable_cname();  // present, but its required cname is unset
  EXPECT_FALSE(record.IsInitialized());
  EXPECT_EQ(record.InitializationErrorString(), "cname.cname");
  record.mutable_cname()->set_cname("alias.test.local");
  EXPECT_TRUE(record.IsInitialized());

  record.add_ip_address()->mutable_ip_address()->set_type(V4);  // IpAddr without addr
  EXPECT_FALSE(record.IsInitialized());
  // The path gives the element's index and descends two levels: the DnsARdata wrapper, then the
  // IpAddr inside it.
  EXPECT_EQ(record.InitializationErrorString(), "ip_address[0].ip_address.addr");
  record.mutable_ip_address(0)->mutable_ip_address()->set_addr("10.1.1.1");
  EXPECT_TRUE(record.IsInitialized());

  DnsNsRdata ns;
  EXPECT_EQ(ns.InitializationErrorString(), "nsname");
  DnsRrSet set;
  // Adding an element has the same effect as touching a submessage: the empty DnsNsRdata lacks its
  // nsname, which makes the whole set incomplete.
  set.add_nses();
  EXPECT_FALSE(set.IsInitialized());
  DnsInfo info;
  info.mutable_cname();
  EXPECT_FALSE(info.IsInitialized());
  EXPECT_FALSE(DnsAAAARdata().IsInitialized());
  EXPECT_FALSE(DnsARdata().IsInitialized());
}

// Compares serialized bytes with hand-built ones. Each tag is (number << 3) | wire type, with wire
// type 0 for varints and 2 for length-prefixed data.
TEST(DnsMessages, KnownEncodings) {
  DnsRecord record;
  record.add_fqdn("a");
  record.set_type(DNS_RECORD_A);
  *record.add_ip_address()->mutable_ip_address() = Addr("1.2.3.4");
  // The tag is (30 << 3) | 2 = 242, which exceeds the 127 that fits in one varint byte, so it
  // becomes 0xF2 0x01.
  record.set_description("d");  // field 30 takes a two-byte tag
  // The lengths nest. The address text takes 7 bytes; its 2-byte header and the 2-byte type make
  // the IpAddr 11 (0x0B); another 2-byte header makes the DnsARdata 13 (0x0D).
  EXPECT_EQ(record.SerializeAsString(),
            Bytes({0x0A, 0x01, 'a', 0x10, 0x01, 0x22, 0x0D, 0x0A, 0x0B, 0x0A, 0x07, '1', '.', '2',
                   '.', '3', '.', '4', 0x10, 0x00, 0xF2, 0x01, 0x01, 'd'}));

  DnsRrSet set;
  set.set_fqdn("a");
  set.set_ttl(300);  // field 4: there is no field 3
  set.add_nses()->set_nsname("n");
  // 300 splits into 7-bit groups, low group first: 44 with the continuation bit is 0xAC, then 2.
  // The name server entry follows as field 7 (0x3A) with 3 bytes.
  EXPECT_EQ(set.SerializeAsString(),
            Bytes({0x0A, 0x01, 'a', 0x20, 0xAC, 0x02, 0x3A, 0x03, 0x0A, 0x01, 'n'}));

  DnsInfo info;
  info.set_type(DNS_RECORD_AAAA);
  info.set_algorithm(DNS_RECORD_RESPONSE_ROUND_ROBIN);
  info.set_metadata("m");
  // 0x1C is 28, the AAAA type. num_records_in_response reads 1 but was not set, so no field 4
  // appears between 0x18 and 0x28.
  EXPECT_EQ(info.SerializeAsString(), Bytes({0x18, 0x1C, 0x28, 0x01, 0x3A, 0x01, 'm'}));

  DnsRecord parsed;
  ASSERT_TRUE(parsed.ParseFromString(record.SerializeAsString()));
  EXPECT_EQ(parsed.ip_address(0).ip_address().addr(), "1.2.3.4");
  EXPECT_EQ(parsed.description(), "d");
}

// Shows how an enum number the schema does not know survives a round trip. A program that relays
// such records keeps the value but sees the type as unset.
TEST(DnsMessages, UndeclaredRecordTypeOnTheWireStaysUnknown) {
  const std::string wire = Bytes({0x0A, 0x01, 'a', 0x10, 0x03});  // type 3 is not declared
  DnsRecord record;
  // The partial parse skips the check for required fields. It is needed because the unrecognized
  // type leaves the required field without a value.
  EXPECT_TRUE(record.ParsePartialFromString(wire));
  EXPECT_FALSE(record.has_type());
  EXPECT_FALSE(record.IsInitialized());
  const auto& unknown = record.GetReflection()->GetUnknownFields(record);
  // The ASSERT guards the field(0) accesses that follow.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).varint(), 3u);
  // The partial form is used because type is still missing. Unknown fields are written after the
  // known ones, and since field 2 already followed field 1, the bytes match the input exactly.
  EXPECT_EQ(record.SerializePartialAsString(), wire);

  DnsRecord strict;  // the checking parse refuses the now type-less record
  EXPECT_FALSE(strict.ParseFromString(wire));
}

// Builds an A record that also carries SRV and name server data and exceeds both element limits,
// then shows that it serializes and parses unchanged. Any such checks have to be made by the code
// that uses these messages.
TEST(DnsMessages, TypeToDataPairingAndElementLimitsAreNotEnforced) {
  DnsRecord record;
  record.add_fqdn("a");
  record.set_type(DNS_RECORD_A);
  // The element belongs to the record. The pointer is used just for the two setters below.
  auto* srv = record.add_service_locator();
  srv->set_port(80);
  srv->set_target("svc.test");
  // Five addresses against a declared max_elements of 4. The identical entries are all kept, since
  // a repeated field does not remove duplicates.
  for (int i = 0; i < 5; ++i) *record.add_ip_address()->mutable_ip_address() = Addr("10.0.0.1");
  // Fourteen name servers against a declared maximum of 13. Each needs its nsname, or the record
  // would not pass the IsInitialized() check below.
  for (int i = 0; i < 14; ++i) record.add_ns()->set_nsname("ns");
  ASSERT_TRUE(record.IsInitialized());

  const std::string wire = record.SerializeAsString();
  DnsRecord parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.ip_address_size(), 5);
  EXPECT_EQ(parsed.ns_size(), 14);
  EXPECT_EQ(parsed.service_locator(0).target(), "svc.test");
  // Serializing the parsed copy must give the same bytes, so nothing was dropped, trimmed or
  // reordered, including in elements not inspected individually.
  EXPECT_EQ(parsed.SerializeAsString(), wire);
}

}  // namespace
