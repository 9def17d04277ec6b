/*
 * Signs a request with AWS Signature Version 4 by adding headers to it in place. Sign settles the
 * timestamp and the optional session token, reduces the request to a canonical text, and wraps
 * that text's hash with the timestamp and scope. An HMAC under a derived key then gives the
 * signature. Method, path, query, headers and body must be final before signing, since the
 * signature covers them all. The derived keys are the only state kept between calls, and being per
 * thread they need no lock.
 */
#include "controller/cloudconnector/aws/api/aws_sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "absl/strings/ascii.h"

namespace kuv::controller::cloudconnector::aws {

// Lowercase digits, as signatures and payload hashes are compared as text: byte 0xAF gives "af".
// Iterating as unsigned char keeps bytes from 0x80 up from indexing kDigits with a negative
// number.
std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. SigV4 wants
// uppercase digits here, unlike Hex, and a space as "%20" rather than "+". A '/' becomes "%2F"
// unless keep_slash is set.
std::string UriEncode(std::string_view in, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns the raw 32 bytes, not hex: SigningKey feeds each result into the next HMAC as its key,
// and only the final signature goes through Hex.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// UTC in whole seconds, such as "20240102T030405Z". Sign relies on the first eight characters
// being the day.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

// Header values: leading and trailing blanks dropped, inner runs of blanks
// folded to one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading and
      // trailing ones vanish: "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const SigningRequest& request, std::string* signed_headers) {
  std::string out = request.method;
  out += '\n';
  out += UriEncode(request.path, /*keep_slash=*/true);
  out += '\n';

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(request.query.size());
  for (const auto& [k, v] : request.query) query.emplace_back(UriEncode(k), UriEncode(v));
  // Sorting follows the encoding because SigV4 orders the encoded names, with equal names ordered
  // by value.
  std::sort(query.begin(), query.end());
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) out += '&';
    out += query[i].first;
    out += '=';
    out += query[i].second;
  }
  out += '\n';

  // Same-named headers join their values with commas, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    std::string lname = absl::AsciiStrToLower(name);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lname; });
    if (it == headers.end()) {
      headers.emplace_back(std::move(lname), TrimValue(value));
    } else {
      // Headers "X-A: 1" and "x-a: 2" end up as the single line "x-a:1,2".
      it->second += ',';
      it->second += TrimValue(value);
    }
  }
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
    if (!names.empty()) names += ';';
    names += name;
  }
  // Each header line already ends in a newline, so this one makes the empty line that separates
  // the headers from the list of their names.
  out += '\n';
  out += names;
  out += '\n';
  out += Sha256Hex(request.body);
  if (signed_headers != nullptr) *signed_headers = std::move(names);
  return out;
}

std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amz_date;
  out += '\n';
  out += scope;
  out += '\n';
  out += Sha256Hex(canonical_request);
  return out;
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Each step narrows the key to a day, then a region, then a service, so these must be the same
  // values that the scope names.
  std::string k = HmacSha256(std::string("AWS4").append(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

namespace {

// The signing keys derived lately on this thread. A key holds for one
// secret, day, region and service, and deriving it takes four HMACs, which
// every request would otherwise pay again. A few entries, as one thread
// signs for several clouds; the oldest is replaced first. Each entry names
// its secret by a digest, so that no copy of the secret is kept here.
struct DerivedKey {
  std::string secret_digest;
  std::string date;
  std::string region;
  std::string service;
  std::string key;
};
constexpr size_t kKeysKept = 8;
thread_local std::array<DerivedKey, kKeysKept> t_keys;
thread_local size_t t_next_key = 0;

// The reference points into this thread's table and holds only until the slot is replaced, so use
// it at once and don't pass it to another thread.
const std::string& KeptSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                                  std::string_view service) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  const std::string_view secret_digest(reinterpret_cast<const char*>(digest), sizeof digest);
  for (const DerivedKey& k : t_keys) {
    // An empty key marks a slot not filled yet.
    if (!k.key.empty() && k.date == date && k.region == region && k.service == service &&
        k.secret_digest == secret_digest) {
      return k.key;
    }
  }
  // The counter runs round the table: with eight slots, the ninth derivation overwrites slot 0.
  DerivedKey& slot = t_keys[t_next_key++ % kKeysKept];
  slot = DerivedKey{std::string(secret_digest), std::string(date), std::string(region), std::string(service),
                    SigningKey(secret, date, region, service)};
  return slot.key;
}

}  // namespace

void Sign(SigningRequest* request, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now) {
  std::string amz_date;
  for (const auto& [name, value] : request->headers) {
    // A timestamp the caller already set wins over now; if there are several, the last one counts.
    if (absl::AsciiStrToLower(name) == "x-amz-date") amz_date = value;
  }
  if (amz_date.empty()) {
    amz_date = AmzDate(now);
    request->headers.emplace_back("x-amz-date", amz_date);
  }
  if (!credentials.session_token.empty()) {
    // Added before the canonical request is built, so that the token is among the signed headers.
    request->headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
  // Cut from the timestamp rather than from now, so that the scope's day agrees with the signed
  // header even when the caller supplied it.
  const std::string date = amz_date.substr(0, 8);
  std::string scope = date;
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  std::string signed_headers;
  const std::string canonical = CanonicalRequest(*request, &signed_headers);
  const std::string signature =
      Hex(HmacSha256(KeptSigningKey(credentials.secret_access_key, date, region, service),
                     StringToSign(amz_date, scope, canonical)));
  std::string auth = "AWS4-HMAC-SHA256 Credential=";
  auth.append(credentials.access_key_id).append("/").append(scope);
  auth.append(", SignedHeaders=").append(signed_headers);
  auth.append(", Signature=").append(signature);
  // Appended last, because the signature cannot cover the header that carries it.
  request->headers.emplace_back("authorization", std::move(auth));
}

}  // namespace kuv::controller::cloudconnector::aws
