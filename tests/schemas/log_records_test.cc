// Log records of service engines: the file's layout, the significance codes
// and their texts, the enums of the application log, declared defaults,
// required fields, unknown data and the encodings the log readers rely on.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "log_common.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Looks the file up by name in the pool of descriptors that generated code registers. The result
// is null when no generated code for that name is linked in, so the caller has to test it before
// use.
const FileDescriptor* LogFile() {
  return DescriptorPool::generated_pool()->FindFileByName("log_common.proto");
}

// Gets the options of one enum value by number. An undeclared number records a test failure and
// then yields the empty default options, so callers can go on reading texts without a null check.
// Both results outlive the call: the options belong to the descriptor, and the default instance is
// static.
const EnumValueOptions& ValueOpts(const EnumDescriptor* e, int number) {
  const auto* v = e->FindValueByNumber(number);
  EXPECT_NE(v, nullptr) << e->name() << " " << number;
  return v ? v->options() : EnumValueOptions::default_instance();
}

// This and the three readers below differ only in the enum and the option they read. For an
// undeclared code they return the option's default after ValueOpts has recorded the failure, so a
// wrong number shows up as two failures rather than a crash.
std::string Text(int code) {
  return ValueOpts(KuvDefinedFilters_descriptor(), code).GetExtension(text);
}
std::string Description(int code) {
  return ValueOpts(KuvDefinedFilters_descriptor(), code).GetExtension(e_description);
}
std::string OldText(int code) {
  return ValueOpts(OldKuvDefinedFilters_descriptor(), code).GetExtension(text);
}
std::string OldDescription(int code) {
  return ValueOpts(OldKuvDefinedFilters_descriptor(), code).GetExtension(e_description);
}

// Collects the numbers into a set, so declaration order and repeated numbers are lost here. The
// enum test checks order separately, with a strict comparison of neighbours that would also catch
// two names sharing a number.
std::set<int> DeclaredNumbers(const EnumDescriptor* e) {
  std::set<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.insert(e->value(i)->number());
  return out;
}

// Both ends are included: Range(100, 108) holds nine numbers and Range(1200, 1200) holds one. With
// lo above hi the result is empty.
std::set<int> Range(int lo, int hi) {
  std::set<int> out;
  for (int n = lo; n <= hi; ++n) out.insert(n);
  return out;
}

// Overlapping parts collapse silently, because the result is a set. A caller that builds a table
// from ranges should therefore check the final size, as the enum test does with 283.
std::set<int> Union(std::initializer_list<std::set<int>> parts) {
  std::set<int> out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}

// Returns names in declaration order, not in field number order. The tests compare the result with
// ElementsAre, so moving a required field within its message changes the outcome even when its
// number stays the same.
std::vector<std::string> RequiredFields(const Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_required()) out.push_back(d->field(i)->name());
  }
  return out;
}

// Reports only defaults written out in the schema. A field whose schema says nothing still reads
// as zero, empty or the first enum value, but is not listed; a field with an explicit default
// equal to zero, such as the bool adf, is listed.
std::set<std::string> FieldsWithDeclaredDefault(const Descriptor* d) {
  std::set<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->has_default_value()) out.insert(d->field(i)->name());
  }
  return out;
}

// Sets every required field of m (not of its sub-messages) to a plain value.
void SetRequired(Message* m) {
  // Works through reflection, so it follows the schema: a newly required field of a handled type
  // is filled without any change here. Setting a bool to false or a number to its default still
  // counts as present, which is what the required check looks at.
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!f->is_required()) continue;
    // The switch goes by the C++ type, so every 32-bit or 64-bit unsigned encoding falls into one
    // case. The value 1 has no meaning of its own; tests that use this helper care only about
    // presence.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, false); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, 1); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, 1); break;
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, "x"); break;
      // Required enums, sub-messages, signed integers and floating point fields end up here. The
      // failure names the field, so a schema change of that kind is reported at its cause and not
      // only as a message that stays uninitialized.
      default: ADD_FAILURE() << "unexpected required field type " << f->full_name();
    }
  }
}

// ---------------------------------------------------------------------------
// File layout

TEST(LogCommonFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = LogFile();
  // An ASSERT rather than an EXPECT, because each following line dereferences the pointer.
  ASSERT_NE(file, nullptr);
  std::vector<std::string> deps;
  for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
  // ElementsAre fixes the order of the imports as well as their names, so reordering the import
  // lines in the schema fails this check.
  EXPECT_THAT(deps, ::testing::ElementsAre("options.proto", "application_profile.proto",
                                           "dns.proto", "common.proto", "ssl_cipher_list.proto"));
  // With an empty package, a type's full name is its bare name. The generated classes are
  // therefore in the global C++ namespace, which is why the tests can name them without a
  // qualifier.
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<std::string> messages, enums;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    // A map field makes the schema compiler create a nested entry type, so a count of zero rules
    // out map fields along with hand-written nested messages.
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    // No message of the file sets a message option.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums.push_back(file->enum_type(i)->name());
    // The serialized size is zero only if no option is set, custom options included. An option
    // this program has no definition for would still be kept as unknown bytes and would make the
    // size non-zero.
    EXPECT_EQ(file->enum_type(i)->options().ByteSizeLong(), 0u) << file->enum_type(i)->name();
  }
  EXPECT_THAT(messages,
              ::testing::ElementsAre("RaviZevizoErrorTrace", "ConnErrorInfo", "WafRuleMatchData",
                                     "WafRuleLog", "WafLog", "SSLCipherList", "ApplicationLog",
                                     "DnsResourceRecord", "DnsEdnsOption", "DnsOptRecord",
                                     "DnsRequest", "DnsResponse", "SipMessage", "SipLog",
                                     "ConnectionLog"));
  EXPECT_THAT(enums, ::testing::ElementsAre("OldKuvDefinedFilters", "KuvDefinedFilters",
                                            "WafStatusCode", "KuvCompressionStatus",
                                            "KuvClientInsightsStatus", "KuvHTTPRequestHeaders",
                                            "KuvHTTPResponseHeaders", "KuvHTTPRequestState",
                                            "KuvHTTPResponseBodyUpdated"));
}

TEST(LogCommonFile, FieldTypesComeFromTheImports) {
  struct Case {
    const Descriptor* message;
    const char* field;
    const char* type;
    const char* file;
  };
  // Each row names a field, the type it must have and the schema file that must declare that type.
  // Only enum and message fields fit here, because the loop reads one of the two type descriptors
  // and a scalar field has neither.
  const Case cases[] = {
      {SSLCipherList::descriptor(), "identified_ciphers", "AllCipherEnums", "ssl_cipher_list.proto"},
      {ConnectionLog::descriptor(), "proxy_protocol", "ProxyProtocolVersion",
       "application_profile.proto"},
      {ConnectionLog::descriptor(), "protocol", "Protocol", "common.proto"},
      {SipLog::descriptor(), "server_protocol", "Protocol", "common.proto"},
      {ConnectionLog::descriptor(), "dns_qtype", "DnsRecordType", "dns.proto"},
      {ConnectionLog::descriptor(), "dns_etype", "DnsEntryType", "dns.proto"},
      {DnsEdnsOption::descriptor(), "code", "DnsEdnsOptionCode", "dns.proto"},
      {DnsResponse::descriptor(), "response_code", "DnsRcode", "dns.proto"},
      {DnsResourceRecord::descriptor(), "location", "GeoLocation", "common.proto"},
      {DnsRequest::descriptor(), "client_location", "GeoLocation", "common.proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->name()) + "." + c.field);
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    // Stops the whole test at the first missing field, since the lines below use the pointer. The
    // trace set above tells which row it was.
    ASSERT_NE(f, nullptr);
    // enum_type() is null for a field that is not an enum, so it serves as the test for which kind
    // of type the field has. The same choice is made again below to find the declaring file.
    const std::string type = f->enum_type() ? f->enum_type()->full_name()
                                            : f->message_type()->full_name();
    const FileDescriptor* from =
        f->enum_type() ? f->enum_type()->file() : f->message_type()->file();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(from->name(), c.file);
  }
}

// ---------------------------------------------------------------------------
// Enums: declared numbers and their order

TEST(LogEnums, ValidityIsExactlyTheDeclaredNumbers) {
  // The declared codes form blocks with gaps between them. The last four ranges leave out 5009,
  // 5015 and 5024, numbers that lie inside the 5001 to 5055 block but have no name.
  const std::set<int> filters = Union({
      Range(100, 108), Range(201, 213), Range(300, 315), Range(400, 420), Range(500, 503),
      Range(510, 522), Range(600, 611), Range(700, 701), Range(800, 812), Range(900, 946),
      Range(1000, 1006), Range(1101, 1109), Range(1200, 1200), Range(2000, 2063),
      Range(5001, 5008), Range(5010, 5014), Range(5016, 5023), Range(5025, 5055),
  });
  // Guards the table itself. Union would hide an overlap between two ranges, but the total would
  // then fall short of 283, the sum of the lengths of the ranges: 9 + 13 + 16 and so on, up to 31.
  ASSERT_EQ(filters.size(), 283u);
  std::set<int> state = Range(0, 18);
  // The request states run from 0 to 18 with 9 left undeclared. The unknown field test further
  // down relies on this gap when it feeds a request state of 9.
  state.erase(9);

  // Pairs the descriptor with the generated validity function so that both can be held against one
  // set. They are separate sources: the descriptor is data, while the function is what parsing and
  // callers use to accept a number.
  struct Case {
    const EnumDescriptor* e;
    bool (*valid)(int);
    std::set<int> numbers;
  };
  const Case cases[] = {
      {KuvDefinedFilters_descriptor(), KuvDefinedFilters_IsValid, filters},
      {OldKuvDefinedFilters_descriptor(), OldKuvDefinedFilters_IsValid, Range(0, 47)},
      {WafStatusCode_descriptor(), WafStatusCode_IsValid, Range(0, 3)},
      {KuvCompressionStatus_descriptor(), KuvCompressionStatus_IsValid, Range(1, 8)},
      {KuvClientInsightsStatus_descriptor(), KuvClientInsightsStatus_IsValid, Range(1, 10)},
      {KuvHTTPRequestHeaders_descriptor(), KuvHTTPRequestHeaders_IsValid, Range(0, 21)},
      {KuvHTTPResponseHeaders_descriptor(), KuvHTTPResponseHeaders_IsValid, Range(0, 13)},
      {KuvHTTPRequestState_descriptor(), KuvHTTPRequestState_IsValid, state},
      {KuvHTTPResponseBodyUpdated_descriptor(), KuvHTTPResponseBodyUpdated_IsValid, Range(1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name());
    EXPECT_EQ(DeclaredNumbers(c.e), c.numbers);
    std::set<int> valid;
    // The sweep starts below zero and ends well past 5055, the highest declared number in the
    // table, so a validity function that accepts too much at either end is noticed as well as one
    // that misses a code.
    for (int n = -2; n <= 6000; ++n) {
      if (c.valid(n)) valid.insert(n);
    }
    EXPECT_EQ(valid, c.numbers);
    // Declared in ascending number order.
    for (int i = 1; i < c.e->value_count(); ++i) {
      // The strict comparison allows neither a step back nor an alias. Starting at index 1 also
      // keeps the loop body from running for an enum with a single value.
      EXPECT_LT(c.e->value(i - 1)->number(), c.e->value(i)->number()) << c.e->value(i)->name();
    }
  }

  // Lists the first number outside each end of the blocks, plus the single gaps. The sweep above
  // already covers them; here a failure prints the exact number instead of two large sets.
  for (int n : {0, 99, 109, 200, 214, 316, 421, 504, 509, 523, 612, 702, 813, 947, 1007, 1100,
                1110, 1201, 2064, 5000, 5009, 5015, 5024, 5056}) {
    EXPECT_FALSE(KuvDefinedFilters_IsValid(n)) << n;
  }
  EXPECT_EQ(KuvDefinedFilters_MIN, ADF_CLIENT_CONN_SETUP_REFUSED);
  EXPECT_EQ(KuvDefinedFilters_MAX, ADF_SIP_INVALID_MESSAGE_FROM_SERVER);
  // The array size constant is the highest number plus one, so 5055 gives 5056 although only 283
  // codes exist. Arrays indexed by code need this size, and most of their slots have no code.
  EXPECT_EQ(KuvDefinedFilters_ARRAYSIZE, 5056);
  EXPECT_EQ(OldKuvDefinedFilters_MIN, 0);
  EXPECT_EQ(OldKuvDefinedFilters_MAX, 47);
  EXPECT_EQ(OldKuvDefinedFilters_ARRAYSIZE, 48);
}

TEST(LogEnums, NamesOfTheSignificanceCodes) {
  struct Case {
    const char* name;
    int number;
  };
  // Mostly the ends of the number blocks, so that a name slipping by one position within a block
  // is likely to show. The names are compared letter by letter, including their spelling, because
  // Parse accepts nothing but the exact declared name.
  const Case cases[] = {
      {"ADF_CLIENT_CONN_SETUP_REFUSED", 100},
      {"ADF_UDP_SERVER_CONN_SETUP_FAILED_INTERNAL", 108},
      {"ADF_CLIENT_CONNECTION_CLOSED_BEFORE_REQUEST", 213},
      {"ADF_CLIENT_CLOSE_CONNECTION_ON_VS_UPDATE", 315},
      {"ADF_RATE_LIMIT_DROP_CUSTOM", 420},
      {"ADF_PERSISTENT_SERVER_CHANGE", 503},
      {"ADF_DOS_SERVER_BAD_GATEWAY", 510},
      {"ADF_REQUEST_MEMORY_LIMIT_EXCEEDED", 522},
      {"ADF_UDP_CONN_TIMEOUT", 701},
      {"ADF_X509_SERVER_CERTIFICATE_HOSTNAME_ERROR", 812},
      {"ADF_SSL_R_TLSV1_ALERT_NO_RENEGOTIATION", 946},
      {"ADF_CLIENT_AUTH_UNKNOWN_ERROR", 1006},
      {"ADF_CLIENT_DNS_POLICY_DROP", 1109},
      {"ADF_WAF_MATCH", 1200},
      {"ADF_HTTP2_CLIENT_SETTINGS_FRAME_INCORRECT_INIIAL_WINDOW_SIZE", 2053},
      {"ADF_HTTP2_CLIENT_INVALID_HEADER", 2063},
      {"ADF_HTTP_NOT_ALLOWED_RUM_FLAGGED_INVALID_METHOD", 5008},
      {"ADF_HTTP_NOT_ALLOWED_UNSUPPORTED_TRACE_METHOD", 5010},
      {"ADF_HTTP_BAD_REQUEST_INVALID_HEADER_LINE", 5016},
      {"ADF_HTTP_BAD_REQUEST_INVALID_HEADER_BLOCK_IN_SPDY", 5025},
      {"ADF_SIP_INVALID_MESSAGE_FROM_SERVER", 5055},
  };
  for (const Case& c : cases) {
    KuvDefinedFilters parsed;
    // Parse leaves its output alone when it fails, so the ASSERT keeps the next line from reading
    // a variable that was not given a value.
    ASSERT_TRUE(KuvDefinedFilters_Parse(c.name, &parsed)) << c.name;
    EXPECT_EQ(parsed, c.number) << c.name;
  }

  KuvDefinedFilters parsed;
  // The old and the current enum keep separate name sets: a name with the OLD_ prefix is not
  // accepted by the current enum's parser.
  EXPECT_FALSE(KuvDefinedFilters_Parse("OLD_ADF_CLIENT_SENT_RESET", &parsed));
  // 5009 is one of the gaps. Asking for the name of an undeclared number gives an empty string,
  // not an error, so code that prints names has to handle the empty case.
  EXPECT_EQ(KuvDefinedFilters_Name(static_cast<KuvDefinedFilters>(5009)), "");
  OldKuvDefinedFilters old;
  ASSERT_TRUE(OldKuvDefinedFilters_Parse("OLD_ADF_KUV_RULE_EXECUTION_FAILED", &old));
  EXPECT_EQ(old, 36);
  // The same event has different numbers in the two enums, 6 and 201 here. A stored number can be
  // interpreted only by someone who knows which of the enums it belongs to.
  EXPECT_EQ(OLD_ADF_CLIENT_SENT_RESET, 6);
  EXPECT_EQ(ADF_CLIENT_SENT_RESET, 201);

  // 46 old names are OLD_ and the name of the current code they stood for.
  const std::vector<std::pair<int, int>> pairs = {
      {0, 100},  {5, 105},  {6, 201},  {9, 204},  {10, 300}, {19, 309}, {20, 400}, {21, 401},
      {22, 500}, {23, 402}, {24, 205}, {25, 106}, {26, 206}, {29, 209}, {30, 501}, {32, 503},
      {33, 210}, {35, 212}, {37, 404}, {39, 405}, {43, 409}, {44, 310}, {45, 311}, {46, 411},
      {47, 412}};
  for (const auto& [o, n] : pairs) {
    // For the pair 6 and 201 this compares OLD_ADF_CLIENT_SENT_RESET with "OLD_" put before
    // ADF_CLIENT_SENT_RESET.
    EXPECT_EQ(OldKuvDefinedFilters_Name(static_cast<OldKuvDefinedFilters>(o)),
              "OLD_" + KuvDefinedFilters_Name(static_cast<KuvDefinedFilters>(n)))
        << o;
  }
}

// ---------------------------------------------------------------------------
// Texts of the significance codes

TEST(SignificanceTexts, EveryCodeHasBothTextsAndNothingElse) {
  for (const EnumDescriptor* e : {KuvDefinedFilters_descriptor(), OldKuvDefinedFilters_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      const EnumValueOptions& o = e->value(i)->options();
      SCOPED_TRACE(e->value(i)->name());
      // Checks for non-empty text rather than mere presence, since an option set to an empty
      // string would still count as set.
      EXPECT_FALSE(o.GetExtension(text).empty());
      EXPECT_FALSE(o.GetExtension(e_description).empty());
      std::vector<const FieldDescriptor*> set;
      // ListFields returns the set fields, extensions included. Both texts are known to be present
      // at this point, so a size of two means that the value carries no third option.
      o.GetReflection()->ListFields(o, &set);
      EXPECT_EQ(set.size(), 2u);
    }
  }
}

TEST(SignificanceTexts, QuotedTextsAreStoredByteForByte) {
  struct Case {
    int code;
    const char* text;
    const char* description;
  };
  // The strings must match byte for byte, so doubled blanks, trailing blanks and odd spellings are
  // part of what is expected. Tidying one here without changing the schema breaks the test.
  // Adjacent literals are joined without a separator, so the blank at the end of a piece belongs
  // to the text.
  const Case cases[] = {
      {100, "Connection setup failed: client aborted connection setup",
       "The connection setup was aborted by the client, which sent a RST during the TCP three way "
       "handshake."},
      {104, "Connection setup failed: client conn setup failed",
       "Kuv was unable to complete the TCP three way handshake with the client due to an internal "
       "Kuv error.  This may be due to lack of memory or other resource."},
      {207, "Connection closed abnormally: connection was prematurely closed by the client",
       "connection was prematurely closed by the client."},
      {212, "Connection closed abnormally: connection idle timed out",
       "The established TCP connection was closed due to the TCPprofile's idle timeout."},
      {303, "Connection abnormal event: zero window from server",
       "The TCP connection completed gracefully, but there were instances when the TCP window "
       "advertised by the server depleted to zero. This means that Kuv could not send any more "
       "packets until the server opened  the TCP window. This is typically due to a slow server."},
      {400, "Request ended abnormally: response code 4xx",
       "A 4xx 'client error' HTTP response code was sent to the client."},
      {408, "Request ended abnormally: Too many requests for an unknown URI ",
       "Request dropped because there were too many requests for this unknown URI"},
      {514, "DOS_HTTP_TIMEOUT: request timed out ",
       "Potential denial of service attack where client is sending requests few bytes at a time "
       "with no intention of completing the request. This could potentially be Slowloris or "
       "Slowbody attack."},
      {610, "Client certificate verification failed: internal error ", "Internal Error"},
      {900, "SSL Error: bad change cipher spec ", "Change cipher spec is bad"},
      {918, "SSL Error: renegotiate ext too long ", "Renegotiate extestions were too long"},
      {1101, "DNS query failed: invalid DNS query",
       "Kuv Quastor was unable to serve the DNS Query  received from the client, since the query "
       "was malformed or invalid"},
      {1109, "DNS query: policy drop",
       "Kuv Quastor was unable to serve the DNS Query  received from the client, since a "
       "configured policy has dropped  the DNS query "},
      {1200, "WAF Match: WAF matched the transaction", "WAF matched the transaction"},
      {2020, "HTTP2 Compression Error: Client sent invalid table size update",
       "Client sent invalid table size udpate"},
      {2049, "HTTP2 Frame Size Error: Client sent GOAWAY frame with incorrect length",
       "Client sent GOAWAY frame  with incorrect length"},
      {2060, "HTTP2 Frame Size Error: Client sent PRIRORITY frame with incorrect length",
       "Client sent PRIORITY frame with incorrect length"},
      {5001, "Connection closed abnormally: connection was closed by datascript",
       "The connection was reset by adatascript installed by user"},
      {5014, "Request abnormal event: client sent a URI which failed to parse",
       " Failed to parse a URI received from the client "},
      {5021, "Request abnormal event: client attempted to rquest a different server name",
       "Client attempted to request a server name that wasdifferent from the one that was "
       "negotiated."},
      {5042, "Ravizevizo Error: a datascript attached to the VS returned a 5xx response.",
       "A datascript attached to the VS returned a 5xx response."},
      {5054, "SIP client connectivity failed: client UDP port unreachable",
       "ICMP port unreachable was received when server's message was sent to the client. Either "
       "the client has closed the UDP port or duplicate client IP in the network."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.code), c.text) << c.code;
    EXPECT_EQ(Description(c.code), c.description) << c.code;
  }
}

TEST(SignificanceTexts, EveryTextStartsWithItsCategory) {
  struct Run {
    int lo, hi;
    const char* category;
  };
  // Runs are inclusive, ascending and do not overlap. A new run starts wherever the category
  // changes, even for a single code: 315 returns to "Connection closed abnormally" between two
  // other groups. Case counts too, as the categories of 5007 and 5042 differ only in one letter.
  const Run runs[] = {
      {100, 106, "Connection setup failed"},
      {107, 108, "Client request processing failure"},
      {201, 213, "Connection closed abnormally"},
      {300, 314, "Connection abnormal event"},
      {315, 315, "Connection closed abnormally"},
      {400, 416, "Request ended abnormally"},
      {417, 418, "Connection not allowed"},
      {419, 420, "Request ended abnormally"},
      {500, 503, "Request abnormal event"},
      {510, 511, "DOS_APP_ERROR"},
      {512, 512, "DOS_HTTP_ABORT"},
      {513, 514, "DOS_HTTP_TIMEOUT"},
      {515, 515, "DOS_HTTP_ABORT"},
      {516, 520, "DOS_HTTP_ERROR"},
      {521, 521, "DOS_SSL_ERROR"},
      {522, 522, "Request abnormal event"},
      {600, 611, "Client certificate verification failed"},
      {700, 700, "Server connectivity failed"},
      {701, 701, "Connection abnormal event"},
      {800, 812, "Server certificate verification failed"},
      {900, 946, "SSL Error"},
      {1000, 1006, "Auth Error"},
      {1101, 1107, "DNS query failed"},
      {1108, 1108, "Memory Exhausted"},
      {1109, 1109, "DNS query"},
      {1200, 1200, "WAF Match"},
      {2000, 2004, "HTTP2 Protocol Error"},
      {2005, 2006, "HTTP2 Flow Control Error"},
      {2007, 2007, "HTTP2 Stream Error"},
      {2008, 2009, "HTTP2 Frame Size Error"},
      {2010, 2012, "HTTP2 Protocol Error"},
      {2013, 2014, "HTTP2 Refused Stream Error"},
      {2015, 2016, "HTTP2 Compression Error"},
      {2017, 2017, "HTTP2 Frame Size Error"},
      {2018, 2021, "HTTP2 Compression Error"},
      {2022, 2022, "HTTP2 Frame Size Error"},
      {2023, 2023, "HTTP2 Compression Error"},
      {2024, 2024, "HTTP2 Frame Size Error"},
      {2025, 2038, "HTTP2 Protocol Error"},
      {2039, 2040, "HTTP2 Miscellaneous Error"},
      {2041, 2042, "HTTP2 Protocol Error"},
      {2043, 2043, "HTTP2 Miscellaneous Error"},
      {2044, 2044, "HTTP2 Flow Control Error"},
      {2045, 2047, "HTTP2 Protocol Error"},
      {2048, 2048, "HTTP2 Flow Control Error"},
      {2049, 2050, "HTTP2 Frame Size Error"},
      {2051, 2052, "HTTP2 Protocol Error"},
      {2053, 2053, "HTTP2 Flow Control Error"},
      {2054, 2056, "HTTP2 Frame Size Error"},
      {2057, 2059, "HTTP2 Protocol Error"},
      {2060, 2060, "HTTP2 Frame Size Error"},
      {2061, 2063, "HTTP2 Protocol Error"},
      {5001, 5004, "Connection closed abnormally"},
      {5005, 5006, "Request abnormal event"},
      {5007, 5007, "Ravizevizo error"},
      {5008, 5010, "Request abnormal event"},
      {5011, 5011, "Connection abnormal event"},
      {5012, 5027, "Request abnormal event"},
      {5028, 5028, "Connection closed abnormally"},
      {5029, 5029, "Request abnormal event"},
      {5030, 5032, "SSL Error"},
      {5033, 5033, "Request abnormal event"},
      {5034, 5035, "Connection abnormal event"},
      {5036, 5037, "Request abnormal event"},
      {5038, 5038, "Persistence Error"},
      {5039, 5039, "Request abnormal event"},
      {5040, 5041, "Persistence Error"},
      {5042, 5042, "Ravizevizo Error"},
      {5043, 5043, "Connection abnormal event"},
      {5044, 5044, "Upstream Error"},
      {5045, 5045, "Connection abnormal event"},
      {5046, 5050, "SIP error"},
      {5051, 5052, "SIP Proxy Profile Timeout"},
      {5053, 5053, "SIP server connectivity failed"},
      {5054, 5054, "SIP client connectivity failed"},
      {5055, 5055, "SIP error"},
  };
  int checked = 0;
  for (const Run& r : runs) {
    for (int n = r.lo; n <= r.hi; ++n) {
      // Some runs pass over gaps, such as 5009 inside 5008 to 5010. Skipping undeclared numbers
      // lets the run stay in one row and keeps Text from recording a failure for them.
      if (!KuvDefinedFilters_IsValid(n)) continue;
      ++checked;
      // The colon and blank belong to the prefix so that a category cannot match merely as the
      // start of a longer one: "DNS query: " does not fit a text that opens with "DNS query
      // failed: ".
      const std::string prefix = std::string(r.category) + ": ";
      // Comparing only the first prefix.size() characters is a starts-with test. A text shorter
      // than the prefix compares as different, so it fails without reading past its end.
      EXPECT_EQ(Text(n).compare(0, prefix.size(), prefix), 0) << n << ": " << Text(n);
    }
  }
  // Because the runs do not overlap, the count equals the number of distinct codes checked. It
  // falls below 283 when a row is dropped or shortened, which the loop alone would pass without
  // notice.
  EXPECT_EQ(checked, 283);
}

TEST(SignificanceTexts, RuleMadeTexts) {
  const EnumDescriptor* e = KuvDefinedFilters_descriptor();

  // SSL errors name the library's reason code in lower case, with a trailing blank.
  for (int n = 900; n <= 946; ++n) {
    // Cuts the fixed prefix off the enum name and keeps the rest. Code 946 leaves
    // TLSV1_ALERT_NO_RENEGOTIATION, which becomes "tlsv1 alert no renegotiation" and so the text
    // "SSL Error: tlsv1 alert no renegotiation " with its closing blank.
    std::string reason = e->FindValueByNumber(n)->name().substr(std::string("ADF_SSL_R_").size());
    for (char& ch : reason) ch = ch == '_' ? ' ' : static_cast<char>(std::tolower(ch));
    EXPECT_EQ(Text(n), "SSL Error: " + reason + " ") << n;
  }

  // Server certificate codes mirror the client ones.
  for (int n = 800; n <= 811; ++n) {
    auto server = [](std::string s) {
      for (const auto& [from, to] : {std::pair{"Client", "Server"}, std::pair{"client", "server"}}) {
        // "Client" and "Server" both have six letters, so the replacement keeps the length and at
        // + 6 is the first position after the new word. A pair of words with different lengths
        // would need both sixes changed.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 6)) {
          s.replace(at, 6, to);
        }
      }
      return s;
    };
    std::string name = e->FindValueByNumber(n - 200)->name();
    // Replaces the first occurrence only. The client name has to contain CLIENT: if it did not,
    // find would return npos and replace would throw instead of reporting a normal mismatch.
    name.replace(name.find("CLIENT"), 6, "SERVER");
    EXPECT_EQ(e->FindValueByNumber(n)->name(), name) << n;
    EXPECT_EQ(Text(n), server(Text(n - 200))) << n;
    EXPECT_EQ(Description(n), server(Description(n - 200))) << n;
  }
  // Literal checks next to the rule. The loop compares one block with the other, so a wording
  // change made to both alike would pass it; these lines tie the wording down.
  EXPECT_EQ(Text(804), "Server certificate verification failed: CA x509 certificate invalid");
  EXPECT_EQ(Description(804), "CA's x509 certificate is invalid");
  EXPECT_EQ(Description(800), "Validation of the server's x509 certificate failed");

  // Authentication, WAF and HTTP/2 codes describe themselves with their detail.
  std::vector<int> detailed = {1200};
  for (int n = 1000; n <= 1006; ++n) detailed.push_back(n);
  for (int n = 2000; n <= 2063; ++n) {
    // The descriptions of 2020, 2049 and 2060 differ from the detail in their text, by spelling or
    // by a doubled blank, and are compared literally in the table of quoted texts. Code 2043 is
    // left out of the rule as well.
    if (n != 2020 && n != 2043 && n != 2049 && n != 2060) detailed.push_back(n);
  }
  for (int n : detailed) {
    const std::string t = Text(n);
    // The detail is what follows the first ": ". For 1200 the text "WAF Match: WAF matched the
    // transaction" gives "WAF matched the transaction", which is also its description.
    std::string detail = t.substr(t.find(": ") + 2);
    // The description begins with a capital even where the detail in the text begins with a small
    // letter, so the first letter is raised before comparing. A detail that already starts with a
    // capital is unchanged.
    detail[0] = static_cast<char>(std::toupper(detail[0]));
    EXPECT_EQ(Description(n), detail) << n;
  }

  // The DNS codes that failed to serve a query share one opening.
  for (int n : {1101, 1102, 1103, 1104, 1105, 1107, 1109}) {
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // description starts with this opening. The doubled blank before "received" is part of it.
    EXPECT_EQ(Description(n).rfind("Kuv Quastor was unable to serve the DNS Query  received from "
                                   "the client, since ",
                                   0),
              0u)
        << n;
  }
}

TEST(SignificanceTexts, OldCodesCarryTheTextsOfTheirCurrentNamesakes) {
  std::vector<std::pair<int, int>> pairs;
  // Adds the pairs for one stretch where old and current codes rise together. run(6, 9, 201) adds
  // 6/201, 7/202, 8/203 and 9/204. The current block must hold at least as many consecutive codes
  // as the old stretch.
  auto run = [&](int old_lo, int old_hi, int cur_lo) {
    for (int o = old_lo; o <= old_hi; ++o) pairs.emplace_back(o, cur_lo + (o - old_lo));
  };
  run(0, 5, 100);
  run(6, 9, 201);
  run(10, 19, 300);
  run(20, 21, 400);
  run(22, 22, 500);
  run(23, 23, 402);
  run(24, 24, 205);
  run(25, 25, 106);
  run(26, 29, 206);
  run(30, 32, 501);
  run(33, 35, 210);
  run(37, 37, 404);
  run(39, 43, 405);
  run(44, 45, 310);
  run(46, 47, 411);
  // There are 48 old codes, 0 to 47. Leaving out 36 and 38, which are checked by themselves at the
  // end, gives 46 pairs; a mistyped end of a stretch would change this count.
  ASSERT_EQ(pairs.size(), 46u);

  // These old codes map to 405 to 409, 411 and 412. Their old texts open with "Request closed
  // abnormally" while the current ones say "ended", so the opening has to be exchanged before the
  // two can be equal.
  const std::set<int> rate_limit = {39, 40, 41, 42, 43, 46, 47};
  for (const auto& [o, n] : pairs) {
    SCOPED_TRACE(std::to_string(o) + " / " + std::to_string(n));
    std::string t = Text(n);
    if (rate_limit.count(o)) {
      const std::string current = "Request ended abnormally: ";
      // Must hold before the next line cuts off current.size() characters. Without it, a text with
      // another opening would lose unrelated characters and the failure would be hard to read.
      ASSERT_EQ(t.rfind(current, 0), 0u);
      t = "Request closed abnormally: " + t.substr(current.size());
    }
    EXPECT_EQ(OldText(o), t);
    // The description of 13 has one blank where that of 303 has two, and for 18 and 308 it is the
    // other way round. Their titles are still compared above; the descriptions are pinned
    // literally after the loop.
    if (o == 13 || o == 18) continue;  // blanks differ, below
    EXPECT_EQ(OldDescription(o), Description(n));
  }
  // A worked case of the exchange: old code 42 pairs with 408, as 405 + (42 - 39), and keeps
  // everything after the opening, including the blank at the end.
  EXPECT_EQ(OldText(42), "Request closed abnormally: Too many requests for an unknown URI ");
  EXPECT_EQ(OldDescription(13),
            "The TCP connection completed gracefully, but there were instances when the TCP window "
            "advertised by the server depleted to zero. This means that Kuv could not send any "
            "more packets until the server opened the TCP window. This is typically due to a slow "
            "server.");
  EXPECT_EQ(OldDescription(18),
            "The TCP connection completed gracefully, but Kuv received a high number of out of "
            "order packets from the client.  This is generally due to lossy or congested network "
            "or drops by Kuv.");
  EXPECT_EQ(Description(308),
            "The TCP connection completed gracefully, but Kuv received a high number of out of "
            "order packets from the client. This is generally due to lossy or congested network or "
            "drops by Kuv.");

  // Old code 36 has no current counterpart and its text carries no category before a colon, so
  // neither the pairs nor the category rule can cover it.
  EXPECT_EQ(OldText(36), "Kuv rule failed to execute");
  EXPECT_EQ(OldDescription(36), "The Kuv rule failed to execute.");
  EXPECT_EQ(OldText(38), "Connection closed abnormally: client x509 certificate verification failed");
  // Old code 38 has a title of its own but shares its description with current code 600. Editing
  // the description of 600 therefore means editing the old one too.
  EXPECT_EQ(OldDescription(38), Description(600));
}

// ---------------------------------------------------------------------------
// Texts of the other enums

TEST(LogEnumTexts, WafStatusAndApplicationLogEnums) {
  struct Case {
    const EnumDescriptor* e;
    int number;
    const char* text;
    const char* description;  // nullptr: the value carries text alone
  };
  // Kept in one variable because this status uses the same long sentence as text and as
  // description.
  const char* rejected =
      "The transaction was classified as an attack, and rejected by WAF Policy. This status is "
      "only possible when Enforcement mode is turned on for WAF.";
  const Case cases[] = {
      {WafStatusCode_descriptor(), 0, "Request was not processed by WAF.",
       "Request was not processed by WAF."},
      {WafStatusCode_descriptor(), 3, rejected, rejected},
      {KuvCompressionStatus_descriptor(), 1, "Compression not enabled",
       "Response not compressed since compression was disabled in the application profile"},
      {KuvCompressionStatus_descriptor(), 8, "Response content compressed",
       "Response was compressed based on application profile settings"},
      {KuvClientInsightsStatus_descriptor(), 7,
       "No client insights, not sampled due to other reasons.", "Client Insights not collected"},
      {KuvClientInsightsStatus_descriptor(), 10, "Passive client insights enabled on this request",
       "Client Insights collected from the SE"},
      {KuvHTTPRequestHeaders_descriptor(), 18, "Keep-Alive",
       "HTTP Request was sent on Keep-Alive connection"},
      {KuvHTTPRequestHeaders_descriptor(), 19, "X-Forwarded-For",
       "HTTP Request contained X-Forwarded-For header"},
      {KuvHTTPResponseHeaders_descriptor(), 11, "Etag", "HTTP Response contained Etag header"},
      {KuvHTTPResponseHeaders_descriptor(), 12, "Set-Cookie",
       "HTTP Response contained Set-Cookie header"},
      {KuvHTTPRequestState_descriptor(), 0, "Connection Accepted", nullptr},
      {KuvHTTPRequestState_descriptor(), 10, "Sending response to client", nullptr},
      {KuvHTTPRequestState_descriptor(), 18, "Waiting in connection pool cache", nullptr},
      {KuvHTTPResponseBodyUpdated_descriptor(), 2,
       "Configuration in content rewrite profiled modified the response body", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name() + " " + std::to_string(c.number));
    const EnumValueOptions& o = ValueOpts(c.e, c.number);
    EXPECT_EQ(o.GetExtension(text), c.text);
    // A null description in the table means that the option must be absent, not just empty.
    // HasExtension tells these apart, whereas GetExtension would return an empty string in both
    // cases.
    if (c.description) {
      EXPECT_EQ(o.GetExtension(e_description), c.description);
    } else {
      EXPECT_FALSE(o.HasExtension(e_description));
    }
  }

  // The header enums name each header in their text and description alike.
  for (const EnumDescriptor* e : {KuvHTTPRequestHeaders_descriptor(), KuvHTTPResponseHeaders_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      const EnumValueOptions& o = e->value(i)->options();
      // Request header 18, Keep-Alive, describes the connection and not a header, so it does not
      // fit the sentence built below. Its wording is checked in the table above. The enum has to
      // be compared as well as the number, so that the exception holds for request headers alone.
      if (e->value(i)->number() == 18 && e == KuvHTTPRequestHeaders_descriptor()) continue;
      const std::string kind = e == KuvHTTPRequestHeaders_descriptor() ? "Request" : "Response";
      // For request header 19 this builds "HTTP Request contained X-Forwarded-For header" out of
      // the kind and the text, so a renamed header must change in both options.
      EXPECT_EQ(o.GetExtension(e_description),
                "HTTP " + kind + " contained " + o.GetExtension(text) + " header")
          << e->value(i)->name();
    }
  }
  // The two state enums carry text alone on every value.
  for (const EnumDescriptor* e : {KuvHTTPRequestState_descriptor(), KuvHTTPResponseBodyUpdated_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_TRUE(e->value(i)->options().HasExtension(text)) << e->value(i)->name();
      EXPECT_FALSE(e->value(i)->options().HasExtension(e_description)) << e->value(i)->name();
    }
  }
}

// ---------------------------------------------------------------------------
// Declaration order, required fields and declared defaults

TEST(LogRecordLayout, DeclarationOrderIsNotNumberOrder) {
  // Holds the field count, the numbers of the first few fields as declared, and the number of the
  // last one. The middle of the two big messages is left unlisted, so a swap there would not be
  // seen by this table.
  struct Case {
    const Descriptor* d;
    int fields;
    std::vector<int> first_numbers;
    int last_number;
  };
  // Reflection by index follows declaration order: field(0) of ApplicationLog is adf with number
  // 76. Code that walks fields by index therefore sees an order different from the serialized one,
  // which goes by number.
  const Case cases[] = {
      {ApplicationLog::descriptor(), 98, {76, 30, 1, 49, 31, 11, 29, 45, 46, 2, 51, 3, 32, 47}, 116},
      {ConnectionLog::descriptor(), 77, {53, 32, 1, 42, 2, 77, 3, 46, 4, 5, 6, 7, 39, 33}, 84},
      {DnsResourceRecord::descriptor(), 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 100},
      {DnsOptRecord::descriptor(), 4, {2, 3, 4}, 5},
      {ConnErrorInfo::descriptor(), 15, {1, 2, 3, 4, 5, 6, 7}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->name());
    // The count has to be right before field() is called with an index, since an index outside the
    // message is not allowed.
    ASSERT_EQ(c.d->field_count(), c.fields);
    for (size_t i = 0; i < c.first_numbers.size(); ++i) {
      EXPECT_EQ(c.d->field(static_cast<int>(i))->number(), c.first_numbers[i]) << i;
    }
    EXPECT_EQ(c.d->field(c.fields - 1)->number(), c.last_number);
  }

  // Declared between request_id (112) and http2_stream_id (113).
  const Descriptor* app = ApplicationLog::descriptor();
  // The index is the position in the declaration, independent of the number. This field comes
  // directly after request_id yet has the low number 34, so in serialized records it is written
  // far ahead of its neighbours.
  EXPECT_EQ(app->FindFieldByName("request_served_locally_remote_site_down")->index(),
            app->FindFieldByName("request_id")->index() + 1);
  EXPECT_EQ(app->FindFieldByName("request_served_locally_remote_site_down")->number(), 34);

  // Unused numbers stay undeclared.
  for (int n : {5, 6, 8, 10, 12, 14, 19, 21, 26, 28, 61, 62, 63, 64, 66, 67, 68, 69}) {
    EXPECT_EQ(app->FindFieldByNumber(n), nullptr) << n;
  }
  for (int n : {19, 29, 30, 31, 34, 47, 69}) {
    EXPECT_EQ(ConnectionLog::descriptor()->FindFieldByNumber(n), nullptr) << n;
  }
  EXPECT_EQ(DnsOptRecord::descriptor()->FindFieldByNumber(1), nullptr);
}

TEST(LogRecordLayout, RequiredFields) {
  // A required field is a lasting promise: a record without it fails a normal parse, as the
  // initialization test shows for adf. Adding one here would make readers reject records written
  // before the change, and dropping one lets writers produce records that readers with the former
  // schema reject.
  EXPECT_THAT(RequiredFields(ApplicationLog::descriptor()),
              ::testing::ElementsAre("adf", "significant", "udf", "virtualservice",
                                     "report_timestamp", "service_engine", "vcpu_id", "log_id",
                                     "client_ip", "client_src_port", "client_dest_port",
                                     "client_rtt"));
  EXPECT_THAT(
      RequiredFields(ConnectionLog::descriptor()),
      ::testing::ElementsAre(
          "adf", "significant", "udf", "virtualservice", "client_ip", "client_src_port",
          "client_dest_port", "start_timestamp", "report_timestamp", "connection_ended",
          "client_rtt", "mss", "rx_bytes", "tx_bytes", "rx_pkts", "tx_pkts", "out_of_orders",
          "retransmits", "timeouts", "zero_window_size_events", "vcpu_id", "log_id", "server_ip",
          "server_conn_src_ip", "server_dest_port", "server_src_port", "server_rtt",
          "server_total_bytes", "server_rx_bytes", "server_tx_bytes", "server_total_pkts",
          "server_rx_pkts", "server_tx_pkts", "server_out_of_orders", "server_retransmits",
          "server_timeouts", "server_zero_window_size_events"));
  EXPECT_THAT(RequiredFields(DnsResourceRecord::descriptor()), ::testing::ElementsAre("type", "ttl"));
  EXPECT_THAT(RequiredFields(DnsEdnsOption::descriptor()), ::testing::ElementsAre("code"));
  // Messages without required fields can be added empty inside a log record without making it
  // uninitialized. Only DnsResourceRecord and DnsEdnsOption, checked above, can do that from
  // below.
  for (const Descriptor* d :
       {RaviZevizoErrorTrace::descriptor(), ConnErrorInfo::descriptor(),
        WafRuleMatchData::descriptor(), WafRuleLog::descriptor(), WafLog::descriptor(),
        SSLCipherList::descriptor(), DnsOptRecord::descriptor(), DnsRequest::descriptor(),
        DnsResponse::descriptor(), SipMessage::descriptor(), SipLog::descriptor()}) {
    EXPECT_THAT(RequiredFields(d), ::testing::IsEmpty()) << d->name();
  }
}

TEST(LogRecordLayout, DeclaredDefaults) {
  using Names = std::set<std::string>;
  // adf and udf are required and have a default as well. The default gives the value that is read
  // when the field is missing, but it does not satisfy the required check.
  EXPECT_EQ(FieldsWithDeclaredDefault(ApplicationLog::descriptor()),
            (Names{"adf", "udf", "persistence_used", "cache_hit", "cacheable",
                   "server_connection_reused", "server_ssl_session_reused", "body_updated",
                   "request_served_locally_remote_site_down"}));
  EXPECT_EQ(FieldsWithDeclaredDefault(ConnectionLog::descriptor()),
            (Names{"adf", "udf", "connection_ended", "mss", "out_of_orders", "retransmits",
                   "timeouts", "zero_window_size_events", "server_out_of_orders",
                   "server_retransmits", "server_timeouts", "server_zero_window_size_events",
                   "total_time", "total_bytes", "total_pkts"}));
  EXPECT_EQ(FieldsWithDeclaredDefault(WafRuleMatchData::descriptor()), (Names{"is_internal"}));
  for (const Descriptor* d :
       {RaviZevizoErrorTrace::descriptor(), ConnErrorInfo::descriptor(), WafRuleLog::descriptor(),
        WafLog::descriptor(), SSLCipherList::descriptor(), DnsResourceRecord::descriptor(),
        DnsEdnsOption::descriptor(), DnsOptRecord::descriptor(), DnsRequest::descriptor(),
        DnsResponse::descriptor(), SipMessage::descriptor(), SipLog::descriptor()}) {
    EXPECT_THAT(FieldsWithDeclaredDefault(d), ::testing::IsEmpty()) << d->name();
  }

  const ConnectionLog conn;
  // Reading an unset field gives its default: true for connection_ended and 1500 for mss. A reader
  // who needs to know whether the value was really logged has to ask the has_ method.
  EXPECT_TRUE(conn.connection_ended());
  EXPECT_EQ(conn.mss(), 1500u);
  EXPECT_FALSE(conn.adf());
  // No default is declared for this field, so an unset one reads as the first value of its enum. A
  // log without proxy protocol data thus reads as version 1 unless has_proxy_protocol() is
  // checked. The protocol and DNS fields below follow the same rule, so reordering those enums
  // would change what unset fields report.
  EXPECT_EQ(conn.proxy_protocol(), PROXY_PROTOCOL_VERSION_1);
  EXPECT_EQ(conn.protocol(), PROTOCOL_ICMP);
  EXPECT_EQ(conn.dns_qtype(), DNS_RECORD_OTHER);
  EXPECT_EQ(conn.dns_etype(), DNS_ENTRY_PASS_THROUGH);
  EXPECT_FALSE(conn.IsInitialized());
  // Defaults are not written out: the message has fifteen of them and still serializes to nothing.
  // The partial form is needed because required fields are missing.
  EXPECT_EQ(conn.SerializePartialAsString(), "");

  const ApplicationLog app;
  EXPECT_EQ(app.body_updated(), NOT_UPDATED);
  // The getter above returned NOT_UPDATED even though the field is not present; value and presence
  // are separate questions.
  EXPECT_FALSE(app.has_body_updated());
  EXPECT_EQ(app.compression(), NO_COMPRESSION_DISABLED);
  EXPECT_EQ(app.client_insights(), INSIGHTS_DISABLED);
  EXPECT_EQ(app.request_state(), KUV_HTTP_REQUEST_STATE_CONN_ACCEPT);
  EXPECT_FALSE(app.IsInitialized());

  EXPECT_EQ(DnsEdnsOption().code(), EDNS_OPTION_CODE_NSID);
  EXPECT_EQ(WafLog().status(), NO_WAF);
  EXPECT_EQ(SipLog().server_protocol(), PROTOCOL_ICMP);
}

TEST(LogRecordLayout, FieldOptionsReadersRelyOn) {
  struct Case {
    const Descriptor* d;
    const char* field;
    std::string want;  // "option=value"
  };
  // Turns one named option into text so that string, number, enum and bool options fit in one
  // table. An option that is absent gives its default. A name that is not handled gives "?", which
  // then shows up in the comparison as a mismatch.
  auto str = [](const FieldOptions& o, const char* opt) -> std::string {
    const std::string name(opt);
    if (name == "f_description") return o.GetExtension(f_description);
    if (name == "introduced_in") return o.GetExtension(introduced_in);
    if (name == "sortable") return o.GetExtension(sortable);
    if (name == "groupable") return o.GetExtension(groupable);
    if (name == "string_length") return std::to_string(o.GetExtension(string_length));
    if (name == "max_elements") return std::to_string(o.GetExtension(max_elements));
    if (name == "units") return MetricUnits_Name(o.GetExtension(units));
    if (name == "f_internal") return o.GetExtension(f_internal) ? "true" : "false";
    return "?";
  };
  const Case cases[] = {
      {ApplicationLog::descriptor(), "significant_log",
       "f_description=List of enums which indicate why a log is significant"},
      {ConnectionLog::descriptor(), "significant_log",
       "f_description=List of enums which indicate why a log is significant"},
      {ApplicationLog::descriptor(), "request_id", "f_description=Unique HTTP Request ID "},
      {ApplicationLog::descriptor(), "rewritten_uri_path", "sortable=len"},
      {ApplicationLog::descriptor(), "rewritten_uri_path", "groupable=crc32"},
      {ApplicationLog::descriptor(), "service_engine", "sortable=alphabetical"},
      {ApplicationLog::descriptor(), "all_request_headers", "string_length=6144"},
      {ApplicationLog::descriptor(), "ravizevizo_log", "string_length=1024"},
      {ApplicationLog::descriptor(), "client_rtt", "units=MILLISECONDS"},
      {ApplicationLog::descriptor(), "request_length", "units=BYTES"},
      {ApplicationLog::descriptor(), "cipher_bytes", "f_internal=true"},
      {ApplicationLog::descriptor(), "client_log_filter_name", "introduced_in=18.1.5"},
      {ConnectionLog::descriptor(), "mss", "units=BYTES"},
      {ConnectionLog::descriptor(), "average_turntime", "units=MILLISECONDS"},
      {ConnectionLog::descriptor(), "proxy_protocol",
       "f_description=Version of proxy protocol used to convey client connection information to "
       "the back-end servers.  A value of 0 indicates that proxy protocol is not used.  A value "
       "of 1 or 2 indicates the version of proxy protocol used."},
      {ConnectionLog::descriptor(), "gslbservice_name", "sortable=alphabetical"},
      {ConnectionLog::descriptor(), "sip_log", "introduced_in=17.2.12, 18.1.3"},
      {SSLCipherList::descriptor(), "identified_ciphers", "max_elements=255"},
      {SSLCipherList::descriptor(), "unidentified_ciphers", "max_elements=255"},
      {SipMessage::descriptor(), "content", "string_length=128"},
      {SipLog::descriptor(), "sip_contact_hdr", "groupable=full"},
      {WafRuleMatchData::descriptor(), "match_element", "groupable=full"},
      {WafRuleLog::descriptor(), "rule_id", "groupable=full"},
      {WafRuleMatchData::descriptor(), "is_internal", "introduced_in=17.2.4"},
      {DnsResourceRecord::descriptor(), "site_name",
       "f_description=Site controller cluster name - applicable only for Kuv VS GSLB member"},
  };
  for (const Case& c : cases) {
    // The name ends at the first '=', so a value may itself contain that sign. For
    // "string_length=6144" the name is string_length, and the comparison rebuilds the whole string
    // so that a failure shows option and value together.
    const std::string opt = c.want.substr(0, c.want.find('='));
    EXPECT_EQ(opt + "=" + str(Opts(c.d, c.field), opt.c_str()), c.want)
        << c.d->name() << "." << c.field;
  }

  // Only the five WAF fields may group WAF logs.
  std::vector<std::string> groupable_waf;
  for (const Descriptor* d : {WafRuleMatchData::descriptor(), WafRuleLog::descriptor(), WafLog::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      // HasExtension looks for the option on the field itself, so the default of groupable does
      // not count. Names are gathered message by message and in declaration order, which fixes the
      // order expected below.
      if (d->field(i)->options().HasExtension(groupable)) groupable_waf.push_back(d->field(i)->name());
    }
  }
  EXPECT_THAT(groupable_waf, ::testing::ElementsAre("match_element", "rule_id", "rule_group",
                                                    "tags", "rule_name"));
}

// ---------------------------------------------------------------------------
// Encodings

TEST(LogEncoding, ByteStrings) {
  ConnErrorInfo counters;
  counters.set_num_syn_retransmit(1);
  counters.set_out_of_orders(2);
  // Fields are written by ascending number, not in the order they were set. A tag byte is the
  // number times eight plus the wire type: out_of_orders is field 1, giving 0x08, and
  // num_syn_retransmit is field 15, giving 0x78.
  EXPECT_EQ(counters.SerializeAsString(), Bytes({0x08, 0x02, 0x78, 0x01}));
  ConnErrorInfo zero;
  zero.set_retransmits(0);
  // A zero that was set explicitly is written, because these fields track presence. An unset
  // counter and a counter of zero can therefore be told apart after parsing.
  EXPECT_EQ(zero.SerializeAsString(), Bytes({0x10, 0x00}));

  WafLog waf;
  waf.set_status(FLAGGED);
  EXPECT_EQ(waf.SerializeAsString(), Bytes({0x10, 0x01}));
  WafRuleMatchData match;
  match.set_is_internal(false);
  EXPECT_EQ(match.SerializeAsString(), Bytes({0x18, 0x00}));

  SipLog sip;
  sip.set_server_protocol(PROTOCOL_TCP);
  EXPECT_EQ(sip.SerializeAsString(), Bytes({0x10, 0x06}));
  SipLog with_message;
  with_message.add_sip_messages();
  with_message.set_server_protocol(PROTOCOL_UDP);
  // The empty sub-message still takes two bytes, the tag 0x0A and the length 0, so an added but
  // empty SIP message is not lost. The protocol follows as 0x11, which is 17.
  EXPECT_EQ(with_message.SerializeAsString(), Bytes({0x0A, 0x00, 0x10, 0x11}));
  SipMessage from;
  from.set_from_client(false);
  EXPECT_EQ(from.SerializeAsString(), Bytes({0x40, 0x00}));

  ApplicationLog app;
  app.set_adf(true);
  // Numbers above 15 need a tag of two or more bytes. Field 76 gives 76 * 8 = 608, written seven
  // bits at a time with the low part first: 0xE0, 0x04.
  EXPECT_EQ(app.SerializePartialAsString(), Bytes({0xE0, 0x04, 0x01}));
  // Clear empties the message so that the next expectation holds a single field; without it,
  // earlier fields would show up in the bytes.
  app.Clear();
  app.set_client_ip(1);
  EXPECT_EQ(app.SerializePartialAsString(), Bytes({0x10, 0x01}));
  app.Clear();
  app.add_significant_log(ADF_WAF_MATCH);
  app.add_significant_log(ADF_CLIENT_CONN_SETUP_REFUSED);
  // Repeated codes keep the order they were added in, and each gets its own tag because the field
  // is not packed. 1200 is 9 * 128 + 48, so it is written as 0xB0, 0x09; 100 fits in one byte,
  // 0x64.
  EXPECT_EQ(app.SerializePartialAsString(), Bytes({0x80, 0x06, 0xB0, 0x09, 0x80, 0x06, 0x64}));
  app.Clear();
  app.set_compression_percentage(-1);
  // A negative int32 is sign-extended to 64 bits before it is encoded, so -1 takes ten bytes after
  // the tag instead of one. Changing the field to a zigzag type would alter these bytes and make
  // stored values unreadable.
  EXPECT_EQ(app.SerializePartialAsString(),
            Bytes({0x80, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  app.Clear();
  app.set_body_updated(BY_DATA_SCRIPT);
  EXPECT_EQ(app.SerializePartialAsString(), Bytes({0xD0, 0x06, 0x03}));

  ConnectionLog conn;
  conn.set_adf(true);
  conn.add_significant_log(ADF_IDLE_TIMEDOUT);
  conn.set_client_log_filter_name("f");
  // Three fields in number order: 53 (adf), 54 with code 212 as 0xD4, 0x01, and 84 with a string
  // of length 1.
  EXPECT_EQ(conn.SerializePartialAsString(),
            Bytes({0xA8, 0x03, 0x01, 0xB0, 0x03, 0xD4, 0x01, 0xA2, 0x05, 0x01, 'f'}));
  conn.Clear();
  conn.set_mss(1500);
  conn.set_connection_ended(true);
  // mss is written although 1500 equals its default, since setting a field makes it present. 1500
  // is 11 * 128 + 92, hence 0xDC, 0x0B.
  EXPECT_EQ(conn.SerializePartialAsString(), Bytes({0x48, 0xDC, 0x0B, 0x88, 0x02, 0x01}));

  DnsResourceRecord rr;
  rr.set_name("a");
  rr.set_addr6_ip_str("b");
  // name has field number 100, so it comes after addr6_ip_str, which is field 11, even though it
  // was set first.
  EXPECT_EQ(rr.SerializePartialAsString(), Bytes({0x5A, 0x01, 'b', 0xA2, 0x06, 0x01, 'a'}));

  SSLCipherList ciphers;
  ciphers.add_identified_ciphers(KUV_TLS_NULL_WITH_NULL_NULL);
  ciphers.add_unidentified_ciphers("c0ff");
  ciphers.add_identified_ciphers(KUV_TLS_RSA_WITH_RC4_128_MD5);
  // The two identified ciphers end up next to each other although a string was added between them:
  // the order of additions is kept within a field but not across fields.
  EXPECT_EQ(ciphers.SerializeAsString(),
            Bytes({0x08, 0x00, 0x08, 0x04, 0x12, 0x04, 'c', '0', 'f', 'f'}));

  // Only messages without required fields are listed, because SerializeAsString expects an
  // initialized message. The casts give the list one common element type.
  for (const Message* m : {static_cast<const Message*>(&RaviZevizoErrorTrace::default_instance()),
                           static_cast<const Message*>(&ConnErrorInfo::default_instance()),
                           static_cast<const Message*>(&SSLCipherList::default_instance()),
                           static_cast<const Message*>(&WafLog::default_instance()),
                           static_cast<const Message*>(&DnsOptRecord::default_instance()),
                           static_cast<const Message*>(&DnsRequest::default_instance()),
                           static_cast<const Message*>(&DnsResponse::default_instance()),
                           static_cast<const Message*>(&SipLog::default_instance())}) {
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetDescriptor()->name();
    EXPECT_TRUE(m->IsInitialized()) << m->GetDescriptor()->name();
  }
}

TEST(LogEncoding, WideCountersSurviveARoundTrip) {
  ConnErrorInfo counters;
  // 1 << 40 does not fit in 32 bits, and 0xFFFFFFFF is the largest value that does. Narrowing the
  // first field or making the second one signed would change what comes back.
  counters.set_server_rx_pkts(uint64_t{1} << 40);
  counters.set_timeouts(0xFFFFFFFFu);
  ConnErrorInfo back;
  ASSERT_TRUE(back.ParseFromString(counters.SerializeAsString()));
  EXPECT_EQ(back.server_rx_pkts(), uint64_t{1} << 40);
  EXPECT_EQ(back.timeouts(), 0xFFFFFFFFu);
}

TEST(LogEncoding, PackedSignificanceCodesAreAcceptedAndWrittenOnePerTag) {
  ApplicationLog app;
  app.add_significant_log(ADF_RESPONSE_CODE_4XX);
  // Packed block of {201, 1200}, appended after what is there.
  const std::string packed = Bytes({0x82, 0x06, 0x04, 0xC9, 0x01, 0xB0, 0x09});
  // The stream reads directly from the string's buffer, so packed has to stay alive and unchanged
  // until the merge is done.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(packed.data()),
                                            static_cast<int>(packed.size()));
  // Merging keeps what the message already holds, so the 4xx code stays in front. A Parse call
  // would clear the message first. The partial variant is needed because no required field is set.
  ASSERT_TRUE(app.MergePartialFromCodedStream(&in));
  EXPECT_THAT(app.significant_log(),
              ::testing::ElementsAre(ADF_RESPONSE_CODE_4XX, ADF_CLIENT_SENT_RESET, ADF_WAF_MATCH));
  // Reading accepts both forms, but writing uses the form the schema declares. A record that is
  // read and written again can thus differ in bytes while its codes and their order are the same;
  // here 400 appears as 0x90, 0x03.
  EXPECT_EQ(app.SerializePartialAsString(),
            Bytes({0x80, 0x06, 0x90, 0x03, 0x80, 0x06, 0xC9, 0x01, 0x80, 0x06, 0xB0, 0x09}));

  ConnectionLog conn;  // dns_ips in packed form
  // Tag 0x9A, 0x04 is field 67 with wire type 2, followed by two one-byte values. Written back,
  // each value has its own tag, 0x98, 0x04.
  ASSERT_TRUE(conn.ParsePartialFromString(Bytes({0x9A, 0x04, 0x02, 0x01, 0x02})));
  EXPECT_THAT(conn.dns_ips(), ::testing::ElementsAre(1u, 2u));
  EXPECT_EQ(conn.SerializePartialAsString(), Bytes({0x98, 0x04, 0x01, 0x98, 0x04, 0x02}));

  SSLCipherList ciphers;
  ASSERT_TRUE(ciphers.ParseFromString(Bytes({0x0A, 0x02, 0x04, 0x05})));
  EXPECT_EQ(ciphers.identified_ciphers_size(), 2);
  EXPECT_EQ(ciphers.SerializeAsString(), Bytes({0x08, 0x04, 0x08, 0x05}));
}

TEST(LogEncoding, UndeclaredEnumNumbersGoToUnknownFields) {
  struct Case {
    const char* what;
    const Message* prototype;
    std::string wire;
    int field;
    std::string rewritten;  // serialized again
  };
  // Each row feeds wire bytes that the field cannot hold. All but the last carry an enum number
  // without a name; the last sends a length-delimited value to field 1, which is a varint field.
  const Case cases[] = {
      {"WafLog.status 7", &WafLog::default_instance(), Bytes({0x10, 0x07, 0x18, 0x05}), 2,
       Bytes({0x18, 0x05, 0x10, 0x07})},
      {"SipLog.server_protocol 2", &SipLog::default_instance(), Bytes({0x10, 0x02}), 2,
       Bytes({0x10, 0x02})},
      {"ApplicationLog.request_state 9", &ApplicationLog::default_instance(),
       Bytes({0xD8, 0x05, 0x09}), 91, Bytes({0xD8, 0x05, 0x09})},
      {"ApplicationLog.compression 0", &ApplicationLog::default_instance(),
       Bytes({0xF8, 0x04, 0x00}), 79, Bytes({0xF8, 0x04, 0x00})},
      {"ApplicationLog.client_insights 11", &ApplicationLog::default_instance(),
       Bytes({0x80, 0x05, 0x0B}), 80, Bytes({0x80, 0x05, 0x0B})},
      {"ConnectionLog.proxy_protocol 0", &ConnectionLog::default_instance(),
       Bytes({0xF0, 0x03, 0x00}), 62, Bytes({0xF0, 0x03, 0x00})},
      {"SSLCipherList cipher 255", &SSLCipherList::default_instance(),
       Bytes({0x08, 0x04, 0x08, 0xFF, 0x01}), 1, Bytes({0x08, 0x04, 0x08, 0xFF, 0x01})},
      {"ConnErrorInfo field 1 as bytes", &ConnErrorInfo::default_instance(),
       Bytes({0x0A, 0x01, 0x00}), 1, Bytes({0x0A, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New() creates an empty message of the same type as the prototype and hands ownership to the
    // caller, hence the unique_ptr.
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParsePartialFromString(c.wire));
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(c.field);
    ASSERT_NE(f, nullptr);
    // Presence is not defined for repeated fields, so their size is checked instead. In the cipher
    // row the known value 4 stays in the field and 255 does not, leaving a size of one.
    if (f->is_repeated()) {
      EXPECT_LE(m->GetReflection()->FieldSize(*m, f), 1);
    } else {
      EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    }
    ASSERT_EQ(Unknown(*m).field_count(), 1);
    EXPECT_EQ(Unknown(*m).field(0).number(), c.field);
    // Nothing is dropped: a program that does not know a number still passes it on when it writes
    // the record again.
    EXPECT_EQ(m->SerializePartialAsString(), c.rewritten);
  }

  // Undeclared significance codes leave the others in order, plain or packed.
  ApplicationLog app;
  ASSERT_TRUE(app.ParsePartialFromString(
      Bytes({0x80, 0x06, 0x64, 0x80, 0x06, 0x91, 0x27, 0x82, 0x06, 0x04, 0x91, 0x27, 0xC9, 0x01})));
  EXPECT_THAT(app.significant_log(),
              ::testing::ElementsAre(ADF_CLIENT_CONN_SETUP_REFUSED, ADF_CLIENT_SENT_RESET));
  ASSERT_EQ(Unknown(app).field_count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Unknown(app).field(i).number(), 96);
    // Both undeclared codes are kept as single varints under field 96, even the one that came in a
    // packed block. The known list and the unknown fields are stored apart, so the original
    // position of such a code among the others cannot be recovered.
    EXPECT_EQ(Unknown(app).field(i).varint(), 5009u);
  }
  ConnectionLog conn;
  ASSERT_TRUE(conn.ParsePartialFromString(Bytes({0xB0, 0x03, 0x91, 0x27, 0xB0, 0x03, 0xCD, 0x01})));
  EXPECT_THAT(conn.significant_log(), ::testing::ElementsAre(ADF_USER_DELETE_OPERATION));
  ASSERT_EQ(Unknown(conn).field_count(), 1);
  EXPECT_EQ(Unknown(conn).field(0).number(), 54);
}

// ---------------------------------------------------------------------------
// Initialization

TEST(LogInitialization, RequiredFieldsAtEveryDepth) {
  ApplicationLog app;
  SetRequired(&app);
  EXPECT_TRUE(app.IsInitialized());
  // The mutable_ and add_ calls create the sub-messages and mark them as present, so the
  // initialization check really descends into them.
  app.mutable_waf_log()->add_rule_logs()->add_matches();
  app.mutable_client_cipher_list();
  app.mutable_connection_error_info();
  app.mutable_ravizevizo_error_trace();
  EXPECT_TRUE(app.IsInitialized());  // no required field below
  app.clear_adf();
  EXPECT_FALSE(app.IsInitialized());
  // Clearing adf takes away its presence while reading it still gives false, so the value alone
  // would not reveal why the record became uninitialized.
  EXPECT_FALSE(app.adf());
  ApplicationLog parsed;
  // The same bytes are refused by the normal parse and taken by the partial one. Readers that must
  // cope with incomplete records need the partial form, and then have to test presence themselves.
  EXPECT_FALSE(parsed.ParseFromString(app.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParsePartialFromString(app.SerializePartialAsString()));
  EXPECT_TRUE(parsed.has_udf());

  ConnectionLog conn;
  SetRequired(&conn);
  EXPECT_TRUE(conn.IsInitialized());
  conn.mutable_sip_log()->add_sip_messages();
  EXPECT_TRUE(conn.IsInitialized());
  // A present sub-message must satisfy its own required fields, although dns_response is itself
  // optional. One incomplete record deep inside makes the whole connection log uninitialized.
  conn.mutable_dns_response()->add_records()->set_type(DNS_RECORD_A);
  EXPECT_FALSE(conn.IsInitialized());  // the record lacks ttl
  // The error string gives the path to the missing field, including the index in the repeated
  // field, which is the quickest way to find the gap in a nested record.
  EXPECT_THAT(conn.InitializationErrorString(), ::testing::HasSubstr("dns_response.records[0].ttl"));
  conn.mutable_dns_response()->mutable_records(0)->set_ttl(30);
  EXPECT_TRUE(conn.IsInitialized());
  conn.mutable_dns_request()->mutable_opt_record()->add_options();
  EXPECT_FALSE(conn.IsInitialized());  // the option lacks code
  conn.mutable_dns_request()->mutable_opt_record()->mutable_options(0)->set_code(
      EDNS_OPTION_CODE_NSID);
  EXPECT_TRUE(conn.IsInitialized());

  // A default value does not set a field, and setting it does.
  ConnectionLog missing_mss;
  SetRequired(&missing_mss);
  missing_mss.clear_mss();
  EXPECT_FALSE(missing_mss.IsInitialized());
  EXPECT_EQ(missing_mss.mss(), 1500u);
  // Setting the very value that was already being read turns the message into an initialized one,
  // which shows that presence, not value, decides.
  missing_mss.set_mss(1500);
  EXPECT_TRUE(missing_mss.IsInitialized());

  // An option with code 0 is kept unknown and leaves every holder uninitialized.
  DnsResponse response;
  // The bytes nest three levels: 0x4A, 0x04 opens opt_record (field 9), 0x2A, 0x02 opens one entry
  // of options (field 5), and 0x08, 0x00 is its code, 0. The entry exists, but its code goes to
  // the unknown fields.
  ASSERT_TRUE(response.ParsePartialFromString(Bytes({0x4A, 0x04, 0x2A, 0x02, 0x08, 0x00})));
  ASSERT_EQ(response.opt_record().options_size(), 1);
  EXPECT_FALSE(response.opt_record().options(0).has_code());
  // The getter gives the first declared code, not the 0 that was on the wire. Without the
  // has_code() check a reader would take this entry for a real NSID option.
  EXPECT_EQ(response.opt_record().options(0).code(), EDNS_OPTION_CODE_NSID);
  EXPECT_FALSE(response.IsInitialized());
  DnsResponse checked;
  // One option with an undeclared code is enough to make the normal parse of the entire response
  // fail, because the required code then counts as missing.
  EXPECT_FALSE(checked.ParseFromString(Bytes({0x4A, 0x04, 0x2A, 0x02, 0x08, 0x00})));

  DnsResourceRecord rr;
  EXPECT_EQ(rr.type(), DNS_RECORD_OTHER);
  EXPECT_FALSE(rr.IsInitialized());
}

TEST(LogInitialization, MergeOverwritesScalarsMergesRecordsAndAppendsCodes) {
  // Neither message has its required fields set. Merging does not check them, so partly filled
  // records can be combined and checked afterwards.
  ApplicationLog into;
  into.set_uri_path("/a");
  into.add_significant_log(ADF_RESPONSE_CODE_4XX);
  into.mutable_waf_log()->set_status(PASSED);
  into.mutable_connection_error_info()->set_retransmits(3);

  ApplicationLog from;
  from.set_uri_path("/b");
  from.add_significant_log(ADF_RESPONSE_CODE_5XX);
  from.mutable_waf_log()->set_latency_request_body_phase(9);
  from.mutable_connection_error_info()->set_timeouts(4);

  into.MergeFrom(from);
  EXPECT_EQ(into.uri_path(), "/b");
  EXPECT_THAT(into.significant_log(),
              ::testing::ElementsAre(ADF_RESPONSE_CODE_4XX, ADF_RESPONSE_CODE_5XX));
  // Sub-messages are merged field by field and not replaced: status comes from the target and the
  // latency from the source. The source never set a status, so its default does not overwrite
  // PASSED. The same holds for the two error counters below.
  EXPECT_EQ(into.waf_log().status(), PASSED);
  EXPECT_EQ(into.waf_log().latency_request_body_phase(), 9u);
  EXPECT_EQ(into.connection_error_info().retransmits(), 3u);
  EXPECT_EQ(into.connection_error_info().timeouts(), 4u);
}

}  // namespace
