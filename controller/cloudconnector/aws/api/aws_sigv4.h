// Signature Version 4 of AWS requests: the canonical request, the string to
// sign, the derived signing key and the Authorization header. Pure functions
// over OpenSSL; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::controller::cloudconnector::aws {

// A credential set. session_token is empty for long-term keys; expiry is
// the epoch when the credentials do not expire.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::chrono::system_clock::time_point expiry{};

  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// A request to sign. query holds the decoded parameters (they are encoded
// here); headers the headers that are sent and signed, "host" among them.
struct SigningRequest {
  std::string method;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The percent-encoding of SigV4: every byte but A-Z a-z 0-9 - _ . ~ as %XY
// (upper-case hex); "/" is kept when keep_slash is set.
std::string UriEncode(std::string_view in, bool keep_slash = false);
// Lower-case hex of SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of raw bytes.
std::string Hex(std::string_view raw);

// "20150830T123600Z" and "20150830" of t (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);

std::string CanonicalRequest(const SigningRequest& request, std::string* signed_headers);
std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);
// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// Signs request in place: adds "x-amz-date" (unless present), the
// "x-amz-security-token" header when the credentials carry a token, and
// "authorization". The request must already hold its "host" header.
void Sign(SigningRequest* request, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace kuv::controller::cloudconnector::aws
