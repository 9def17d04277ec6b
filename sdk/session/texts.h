// The exact texts of the REST session: log lines, the texts of its errors and
// the fixed header values. Tests compare them byte for byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kuv::sdk::session_texts {

// The API version sent when no option chose another.
inline constexpr char kDefaultVersion[] = "17.1.2";

// Request headers.
inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kAccept[] = "Accept";
inline constexpr char kJsonMediaType[] = "application/json";
inline constexpr char kVersionHeader[] = "X-Kuv-Version";
inline constexpr char kCsrfHeader[] = "X-CSRFToken";
inline constexpr char kRefererHeader[] = "Referer";
inline constexpr char kTenantHeader[] = "X-Kuv-Tenant";
inline constexpr char kCookieHeader[] = "Cookie";
inline constexpr char kCsrfCookie[] = "csrftoken";
inline constexpr char kSessionCookie[] = "sessionid";

// The login.
inline constexpr char kLoginPath[] = "login";
inline constexpr char kUsernameKey[] = "username";
inline constexpr char kTokenKey[] = "token";
inline constexpr char kPasswordKey[] = "password";
inline constexpr char kVersionPath[] = "/api/initial-data";

// What stands in the log for a secret value: cookie values, the CSRF header,
// passwords, tokens and secret members of bodies.
inline constexpr char kMask[] = "****";
// The text form of null and of no value at all.
inline constexpr char kNil[] = "<nil>";

// Log lines.
inline constexpr char kInsecureWarning[] = "Strict certificate verification is *DISABLED*";
inline constexpr char kLoginResponse[] = "response: %v";
inline constexpr char kCookieLog[] = "cookie: %v";
inline constexpr char kSetCsrfLog[] = "Set the csrf token to %v";
inline constexpr char kResponseCodeLog[] = "Response code: %v";
inline constexpr char kErrorStatusLog[] = "Error: %v";
inline constexpr char kErrorRespLog[] = "Error resp: %v";
inline constexpr char kRequestLog[] = "%s\n\n";

// KuvError texts.
inline constexpr char kKuvErrorText[] = "Encountered an error on %s request to URL %s: %s";
inline constexpr char kInnerErr[] = "error: %v";
inline constexpr char kInnerMessage[] = "HTTP code: %d; error from Kuv: %s";
inline constexpr char kInnerStatus[] = "HTTP code: %d.";
inline constexpr char kRetriesExhausted[] = "tried 3 times and failed";
inline constexpr char kBuildFailed[] = "building the request failed: ";
inline constexpr char kSendFailed[] = "sending the request failed: ";
inline constexpr char kBodyReadFailed[] = "Response body read failed: %v";
// The cause of a reply body beyond the session's bound.
inline constexpr char kBodyTooLarge[] = "the reply body is longer than %d bytes";
// A reply body whose values nest deeper than the client walks.
inline constexpr char kTooDeep[] = "the reply body nests deeper than %d levels";
// The cause of a send failure when a redirect leads to yet another one.
inline constexpr char kTooManyRedirects[] = "stopped after 10 redirects";
// The cause of a request that could not be built: a header value that would
// break the request apart.
inline constexpr char kBadHeaderValue[] = "header value holds a line break or NUL: ";
inline constexpr char kNoHttpClient[] = "cannot create the HTTP client";
// Payload and callback failures.
inline constexpr char kBodyNotUtf8[] = "cannot encode the body as JSON: text that is not UTF-8";
inline constexpr char kBodyNotFinite[] = "cannot encode the body as JSON: NaN and infinity have no JSON form";
inline constexpr char kTokenCallbackFailed[] = "the token callback failed: ";

// GetObject's own errors (plain errors, exactly these texts).
inline constexpr char kNoResultRef[] = "reference to result provided";
inline constexpr char kNameNotSpecified[] = "Name not specified";
inline constexpr char kNoObjectPrefix[] = "No object of type ";
inline constexpr char kMoreThanOnePrefix[] = "More than one object of type ";
inline constexpr char kWithName[] = " with name ";
inline constexpr char kIsFound[] = "is found";

// Decoding errors. None quotes the body: a reply may hold secrets.
inline constexpr char kEmptyJson[] = "unexpected end of JSON input";
inline constexpr char kInvalidJsonAt[] = "invalid JSON in reply body at byte ";
inline constexpr char kCollectionNotObject[] = "collection reply is not a JSON object";
inline constexpr char kCountNotInteger[] = "collection reply: \"count\" is not an integer";
inline constexpr char kNoResultList[] = "collection reply: no \"results\" list";
inline constexpr char kResultListNotList[] = "collection reply: \"results\" is not a list";
inline constexpr char kResultListEmpty[] = "collection reply: count is 1 but \"results\" is empty";
inline constexpr char kNoVersion[] = "controller version reply has no text member \"version\".\"Version\"";
inline constexpr char kInternalError[] = "internal error while handling the reply: ";

// The format with its placeholders ("%s", "%v", "%d") replaced by the values
// in order; a value is never scanned for placeholders itself.
inline std::string Format(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && next != values.end() &&
        (format[i + 1] == 's' || format[i + 1] == 'v' || format[i + 1] == 'd')) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace kuv::sdk::session_texts
