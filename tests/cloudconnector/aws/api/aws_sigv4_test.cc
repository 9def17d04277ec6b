// Signature Version 4 against the example vectors that AWS publishes for it
// (credentials AKIDEXAMPLE, 2015-08-30 12:36:00 UTC, region us-east-1).

#include "controller/cloudconnector/aws/api/aws_sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace aws = kuv::controller::cloudconnector::aws;

// The hard-coded keys and signatures below, apart from the hash of the canonical form, were made
// with this secret; changing one character fails them.
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Tests the key derivation by itself, without a request, so that a failure here points at
// SigningKey rather than at the canonical form or the header.
TEST(AwsSigV4, SigningKeysOfThePublishedDerivations) {
  struct Case {
    const char* date;
    const char* service;
    const char* key_hex;
  } cases[] = {
      {"20120215", "iam", "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
      {"20150830", "iam", "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aws::Hex(aws::SigningKey(kSecret, c.date, "us-east-1", c.service)), c.key_hex) << c.date;
  }
}

// One request with the parts of the header expected for it. Query and headers stand in the order
// the caller gives them, which need not be sorted, and signed_headers names x-amz-date although
// headers lacks it, since the test adds that one.
struct Vector {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* body;
  const char* service;
  const char* signed_headers;
  const char* signature;
};

// The vectors share key, day and region; the service differs only for iam-list-users. The
// query-order one passes Param2 before Param1, so its signature matches only if the query is
// sorted before signing.
TEST(AwsSigV4, PublishedRequestVectors) {
  const std::vector<Vector> vectors = {
      {"get-vanilla", "GET", "/", {}, {{"Host", "example.amazonaws.com"}}, "", "service", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
       {{"Host", "example.amazonaws.com"}}, "", "service", "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla", "POST", "/", {}, {{"Host", "example.amazonaws.com"}}, "", "service", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded", "POST", "/", {},
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}}, "Param1=value1",
       "service", "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"iam-list-users", "GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", "iam.amazonaws.com"}}, "",
       "iam", "content-type;host;x-amz-date", "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& v : vectors) {
    aws::SigningRequest req;
    req.method = v.method;
    req.path = v.path;
    req.query = v.query;
    req.headers = v.headers;
    // The time argument of Sign below is the clock's epoch, yet the expected scope says 20150830:
    // the day has to come from this header, not from the argument.
    req.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    req.body = v.body;
    // The third field, the session token, is empty, so no x-amz-security-token may turn up among
    // the signed headers.
    aws::Credentials creds{"AKIDEXAMPLE", kSecret, "", {}};
    aws::Sign(&req, creds, "us-east-1", v.service, std::chrono::system_clock::time_point());
    // Sign appends its header last. This is an assertion that ends the test, since the next check
    // reads the value from that same place.
    ASSERT_EQ(req.headers.back().first, "authorization") << v.name;
    EXPECT_EQ(req.headers.back().second,
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/") + v.service +
                  "/aws4_request, SignedHeaders=" + v.signed_headers + ", Signature=" + v.signature)
        << v.name;
  }
}

// One thread signs for many clouds: each request is signed with the key of
// its own secret, day and service, whatever was signed before it (more
// secrets than a thread keeps keys for, each used twice in turn).
TEST(AwsSigV4, EachSignatureUsesTheKeyOfItsOwnSecretDayAndService) {
  // Signs through Sign, the path that may reuse a key kept by this thread from an earlier call.
  auto sign = [](const std::string& secret, const std::string& amz_date, const std::string& service) {
    aws::SigningRequest req;
    req.method = "GET";
    req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", amz_date}};
    aws::Sign(&req, aws::Credentials{"AKIDEXAMPLE", secret, "", {}}, "us-east-1", service,
              std::chrono::system_clock::time_point());
    return req.headers.back().second;
  };
  // Builds the same header value from the single steps, calling SigningKey for each request, as
  // the reference to compare with. The request carries no authorization header at this point,
  // which is also the state in which Sign has to canonicalize it.
  auto expected = [](const std::string& secret, const std::string& amz_date, const std::string& service) {
    aws::SigningRequest req;
    req.method = "GET";
    req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", amz_date}};
    std::string signed_headers;
    // Has to come before the result is put together, because it also fills signed_headers.
    const std::string canonical = aws::CanonicalRequest(req, &signed_headers);
    // The scope takes the day alone: "20150830T123600Z" gives "20150830".
    const std::string date = amz_date.substr(0, 8);
    const std::string scope = date + "/us-east-1/" + service + "/aws4_request";
    return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope + ", SignedHeaders=" + signed_headers +
           ", Signature=" +
           aws::Hex(aws::HmacSha256(aws::SigningKey(secret, date, "us-east-1", service),
                                    aws::StringToSign(amz_date, scope, canonical)));
  };
  // The published vector first, so that the reference above is checked too.
  EXPECT_EQ(sign(kSecret, "20150830T123600Z", "service"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  struct Row {
    std::string secret, amz_date, service;
  };
  // Each of these two rows differs from the vector just signed in one thing, the day or the
  // service, so a key looked up without that part would give a wrong signature.
  std::vector<Row> rows = {{kSecret, "20150831T000000Z", "service"}, {kSecret, "20150830T123600Z", "ec2"}};
  // Ten secrets with the same day and service: a key looked up by those two alone would be that of
  // another secret.
  for (int i = 0; i < 10; ++i) rows.push_back({"secret-" + std::to_string(i), "20150830T123600Z", "service"});
  // In the second round each row returns after the 11 others have been signed, so a key that was
  // dropped has to be derived again correctly.
  for (int round = 0; round < 2; ++round) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.secret + " " + r.amz_date + " " + r.service);
      EXPECT_EQ(sign(r.secret, r.amz_date, r.service), expected(r.secret, r.amz_date, r.service));
    }
  }
}

TEST(AwsSigV4, CanonicalFormOfTheIamExample) {
  aws::SigningRequest req;
  req.method = "GET";
  // Query and headers are given out of order on purpose: the expected text has Action before
  // Version and content-type before host. The path is left unset and has to come out as "/".
  req.query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}};
  req.headers = {{"Host", "iam.amazonaws.com"},
                 {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"X-Amz-Date", "20150830T123600Z"}};
  std::string signed_headers;
  const std::string canonical = aws::CanonicalRequest(req, &signed_headers);
  EXPECT_EQ(canonical,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This hash of the canonical text is what goes into the string to sign, so it is checked apart
  // from the text itself.
  EXPECT_EQ(aws::Sha256Hex(canonical), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
}

TEST(AwsSigV4, HeaderValuesAreTrimmedAndTheTokenIsSigned) {
  aws::SigningRequest req;
  req.method = "POST";
  // The value has spaces at both ends and a run of three inside; the canonical form drops the
  // outer ones and keeps one of the run, giving "a b".
  req.headers = {{"Host", "h"}, {"My-Header1", "  a   b  "}, {"x-amz-date", "20150830T123600Z"}};
  aws::Credentials creds{"AKID", "secret", "session-token", {}};
  aws::Sign(&req, creds, "us-east-1", "ec2", std::chrono::system_clock::time_point());
  std::string signed_headers;
  req.headers.pop_back();  // the authorization header itself is not signed
  const std::string canonical = aws::CanonicalRequest(req, &signed_headers);
  EXPECT_NE(canonical.find("my-header1:a b\n"), std::string::npos) << canonical;
  // The request was given three headers; the fourth, x-amz-security-token, was added by Sign from
  // the credentials. It has to be there before the signature is made, or it would not be covered
  // by it.
  EXPECT_EQ(signed_headers, "host;my-header1;x-amz-date;x-amz-security-token");
}

TEST(AwsSigV4, UriEncodingKeepsOnlyUnreserved) {
  // A space becomes %20, not "+", and a slash is encoded too unless the second argument is true,
  // as paths need it in the next check.
  EXPECT_EQ(aws::UriEncode("a-b_c.d~e f/g+h=i&j@k:l*"), "a-b_c.d~e%20f%2Fg%2Bh%3Di%26j%40k%3Al%2A");
  EXPECT_EQ(aws::UriEncode("/a b/", true), "/a%20b/");
  // Encoding goes byte by byte, so this one character of three UTF-8 bytes gives three escapes in
  // upper-case hex. Bytes above 0x7F are negative where char is signed and must be taken as
  // unsigned.
  EXPECT_EQ(aws::UriEncode("\xe1\x88\xb4"), "%E1%88%B4");
}

}  // namespace
