// HTTP status codes: which numbers are values, their names, and the display
// texts and references read through the enum's descriptor.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http_codes.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

const EnumValueOptions& Opts(int code) {
  const auto* v = HTTPResponseCodes_descriptor()->FindValueByNumber(code);
  EXPECT_NE(v, nullptr) << code;
  return v ? v->options() : EnumValueOptions::default_instance();
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(HttpCodesFile, OneEnumImportingOptionsAlone) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("http_codes.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0), HTTPResponseCodes_descriptor());
}

TEST(HttpCodes, ValidityIsExactlyTheListedCodes) {
  std::set<int> expected = {0, 100, 101, 307, 426, 470, 475};
  for (int c = 200; c <= 206; ++c) expected.insert(c);
  for (int c = 300; c <= 305; ++c) expected.insert(c);
  for (int c = 400; c <= 417; ++c) expected.insert(c);
  for (int c = 500; c <= 505; ++c) expected.insert(c);
  ASSERT_EQ(expected.size(), 44u);

  std::set<int> valid;
  for (int c = -1; c <= 1000; ++c) {
    if (HTTPResponseCodes_IsValid(c)) valid.insert(c);
  }
  EXPECT_EQ(valid, expected);
  EXPECT_EQ(HTTPResponseCodes_descriptor()->value_count(), 44);

  for (int c : {306, 418, 421, 429, 451, 499, 506}) EXPECT_FALSE(HTTPResponseCodes_IsValid(c)) << c;
  for (int c : {0, 307, 426, 470, 475}) EXPECT_TRUE(HTTPResponseCodes_IsValid(c)) << c;
  EXPECT_EQ(HTTPResponseCodes_MIN, HTTP_RESPONSE_CODE_0);
  EXPECT_EQ(HTTPResponseCodes_MAX, HTTP_RESPONSE_CODE_505);
}

TEST(HttpCodes, NamesAreThePrefixAndTheNumberInIncreasingOrder) {
  const auto* e = HTTPResponseCodes_descriptor();
  int previous = -1;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    EXPECT_EQ(v->name(), "HTTP_RESPONSE_CODE_" + std::to_string(v->number()));
    EXPECT_GT(v->number(), previous);
    previous = v->number();
  }
  EXPECT_EQ(HTTPResponseCodes_Name(HTTP_RESPONSE_CODE_470), "HTTP_RESPONSE_CODE_470");
  HTTPResponseCodes parsed;
  ASSERT_TRUE(HTTPResponseCodes_Parse("HTTP_RESPONSE_CODE_426", &parsed));
  EXPECT_EQ(parsed, 426);
  EXPECT_FALSE(HTTPResponseCodes_Parse("HTTP_RESPONSE_CODE_306", &parsed));
  EXPECT_FALSE(HTTPResponseCodes_Parse("http_response_code_200", &parsed));
}

TEST(HttpCodes, DisplayTexts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "Not Applicable"},
      {100, "Continue"},
      {203, "Non-Authoritative Information"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {401, "Unauthorized"},
      {407, "Proxy Authentication Required"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {426, "Upgrade Required"},
      {470, "Kuv Closed Connection"},
      {475, "Client Closed Connection"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Opts(c.code).GetExtension(text), c.text) << c.code;
}

TEST(HttpCodes, OwnCodesDescribeThemselvesAndHaveNoReference) {
  EXPECT_TRUE(Opts(470).HasExtension(text));
  EXPECT_FALSE(Opts(470).HasExtension(http_ref));
  EXPECT_EQ(Opts(470).GetExtension(e_description),
            "Internal code used by Kuv to close the TCP connection");
  EXPECT_FALSE(Opts(475).HasExtension(http_ref));
  EXPECT_EQ(Opts(475).GetExtension(e_description),
            "Client closed the TCP connection before Kuv could send any HTTP response to the HTTP "
            "request");
  // 0 carries its text alone.
  EXPECT_TRUE(Opts(0).HasExtension(text));
  EXPECT_FALSE(Opts(0).HasExtension(http_ref));
  EXPECT_FALSE(Opts(0).HasExtension(e_description));
}

TEST(HttpCodes, StandardCodesLinkToTheirDefiningSection) {
  struct Case {
    int code;
    const char* tail;
  };
  // Links into the companion documents of RFC 7231 carry an extra "./".
  const Case cases[] = {
      {100, "/html/rfc7231#section-6.2.1"},  {101, "/html/rfc7231#section-6.2.2"},
      {200, "/html/rfc7231#section-6.3.1"},  {205, "/html/rfc7231#section-6.3.6"},
      {206, "/html/./rfc7233#section-4.1"},  {304, "/html/./rfc7232#section-4.1"},
      {305, "/html/rfc7231#section-6.4.5"},  {307, "/html/rfc7231#section-6.4.7"},
      {401, "/html/./rfc7235#section-3.1"},  {402, "/html/rfc7231#section-6.5.2"},
      {407, "/html/./rfc7235#section-3.2"},  {411, "/html/rfc7231#section-6.5.10"},
      {412, "/html/./rfc7232#section-4.2"},  {416, "/html/./rfc7233#section-4.4"},
      {417, "/html/rfc7231#section-6.5.14"}, {426, "/html/rfc7231#section-6.5.15"},
      {505, "/html/rfc7231#section-6.6.6"},
  };
  for (const Case& c : cases) {
    const std::string link = Opts(c.code).GetExtension(http_ref);
    EXPECT_TRUE(EndsWith(link, c.tail)) << c.code << ": " << link;
  }

  // All 41 links share one archive address in front of "/html/".
  const std::string first = Opts(100).GetExtension(http_ref);
  const std::string front = first.substr(0, first.find("/html/"));
  EXPECT_EQ(front.rfind("https://", 0), 0u) << front;
  const auto* e = HTTPResponseCodes_descriptor();
  int with_ref = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto& opts = e->value(i)->options();
    const int code = e->value(i)->number();
    const bool own = code == 0 || code == 470 || code == 475;
    EXPECT_EQ(opts.HasExtension(http_ref), !own) << code;
    EXPECT_EQ(opts.HasExtension(e_description), code == 470 || code == 475) << code;
    EXPECT_TRUE(opts.HasExtension(text)) << code;
    if (!opts.HasExtension(http_ref)) continue;
    ++with_ref;
    const std::string link = opts.GetExtension(http_ref);
    EXPECT_EQ(link.rfind(front + "/html/", 0), 0u) << code << ": " << link;
  }
  EXPECT_EQ(with_ref, 41);
}

}  // namespace
