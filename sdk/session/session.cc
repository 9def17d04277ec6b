/*
 * Sends REST requests over HTTPS with libcurl and keeps one login going for them. The public calls
 * pass through Send to RestRequest, which encodes the body, takes a curl handle from the idle
 * pool, follows redirects, stores cookies and repeats the request after a 401 or 419; decoding and
 * the caller's callback come after that. The CSRF token, session id, login generation and pool are
 * guarded by mu_, which is not held during a transfer. login_mu_ admits one login at a time and is
 * taken before mu_. Options write the session's fields without a lock, so they run before the
 * first login.
 */
#include "sdk/session/session.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "sdk/session/json_scan.h"
#include "sdk/session/reply_body.h"
#include "sdk/session/texts.h"
#include "sdk/session/value_text.h"
#include "utils/curl_handle.h"

namespace kuv::sdk {

namespace t = session_texts;
using session_internal::MaskSecrets;
using session_internal::ValueText;

// Handle and error buffer live in one heap object because curl writes into the buffer during a
// transfer: moving the unique_ptr in and out of the pool leaves its address unchanged. One request
// owns a Transport from TakeTransport until GiveBack or its destruction.
struct KuvSession::Transport {
  utils::CurlPtr curl;  // one handle and its connection, reused by later requests
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

// The reply of one exchange (a redirect is followed by a new exchange):
// what the header and body callbacks saw of it.
struct Reply : session_internal::ReplyHeaders {
  std::string body;
  size_t max_body = 0;      // the most body bytes kept; a longer body ends the transfer
  bool body_too_large = false;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7F may be; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends go only from the back. This reduces the "\r\n" that closes a header block to an
  // empty view, which TakeHeaderLine relies on.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl calls these from C frames, which an exception must not cross: a
// failure (out of memory) returns 0 instead, and curl ends the transfer
// with a write error.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  try {
    auto* reply = static_cast<Reply*>(user);
    // TakeHeaderLine sees only the ReplyHeaders base and resets just that part. The body has to be
    // cleared here, while max_body keeps the limit RestRequest set.
    if (session_internal::TakeHeaderLine(std::string_view(data, n), reply)) {
      reply->body.clear();  // an earlier reply was an interim reply
      reply->body_too_large = false;
    }
  } catch (...) {
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  try {
    auto* reply = static_cast<Reply*>(user);
    // The body never grows past max_body, so the subtraction cannot wrap, whereas adding n to the
    // size could. With max_body 10 and 7 bytes held, 3 more fit and 4 are refused.
    if (n > reply->max_body - reply->body.size()) {
      reply->body_too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    reply->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// A transfer that failed after the final reply's headers arrived failed
// while reading the body; anything else is a failure to send.
bool IsBodyReadFailure(CURLcode rc, const Reply& reply) {
  // headers_done is set by the empty line after the headers. Before it, a status may be known but
  // the reply is not yet usable.
  if (!reply.headers_done) return false;
  if (reply.status >= 300 && reply.status < 400 && reply.has_location) return false;  // a redirect that failed
  // For these codes RestRequest still stores the reply's cookies and acts on its status. The other
  // codes drop the reply and are reported as a send failure with status 0.
  switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_WRITE_ERROR:  // OnBody could not keep the body
      return true;
    default:
      return false;
  }
}

// A CR or LF would end the header line early, and a NUL would cut the value where HeaderList
// passes it as a C string. The explicit length 3 keeps the NUL in the searched set; without it the
// set would end before the NUL.
bool IsHeaderValueSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The session's headers as a curl list, with or without the cookies and the
// CSRF header; null when out of memory.
utils::SlistPtr HeaderList(const std::vector<std::pair<std::string_view, std::string>>& headers, bool with_secrets) {
  utils::SlistPtr list;
  // curl_slist_append returns the head of the whole list, usually the pointer already held. list
  // must release it before reset, which would otherwise free the nodes just returned. On failure
  // curl leaves the old list as it was and list still frees it.
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!with_secrets && (name == t::kCookieHeader || name == t::kCsrfHeader)) continue;
    if (!append(std::string(name) + ": " + value)) return nullptr;
  }
  // No "Expect: 100-continue" wait before large bodies.
  if (!append("Expect:")) return nullptr;
  return list;
}

// Ten redirects are followed, so one attempt makes at most eleven exchanges; a redirect in the
// eleventh reply is an error.
constexpr int kMaxRedirects = 10;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of a URL ("" parts when it does not parse).
std::array<std::string, 3> OriginOf(const std::string& url) {
  std::array<std::string, 3> origin;
  utils::CurlUrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return origin;
  const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (size_t i = 0; i < origin.size(); ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), parts[i], &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part != nullptr) {
      origin[i] = part;
    }
    curl_free(part);
  }
  return origin;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  const auto x = OriginOf(a);
  const auto y = OriginOf(b);
  // Two URLs that do not parse both yield empty parts and would compare equal; the check on the
  // scheme makes them differ. Scheme and host ignore letter case.
  return !x[0].empty() && EqualsIgnoreCase(x[0], y[0]) && EqualsIgnoreCase(x[1], y[1]) && x[2] == y[2];
}

// One request and its reply, no redirect followed. The settings are the
// same for every exchange of one attempt.
struct Exchange {
  std::chrono::steady_clock::time_point deadline;  // of the attempt, redirects included
  std::chrono::milliseconds connect_timeout;
  bool insecure = false;
  const std::string* ca_file = nullptr;
  char* error = nullptr;  // CURL_ERROR_SIZE bytes

  // body null: none is sent.
  CURLcode Perform(CURL* c, const std::string& method, const std::string& url, const std::string* body,
                   curl_slist* headers, Reply* reply) const {
    curl_easy_reset(c);  // keeps the connection, clears every option of the last exchange
    error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "./" and "../" reach the server as written
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      // Replaces only the method word. A PUT with a body is sent the way curl sends a POST, with
      // PUT on the request line, because setting POSTFIELDS below selects a POST.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body != nullptr) {
      // The size is given explicitly, as curl would otherwise measure the body with strlen and
      // stop at a NUL. POSTFIELDS does not copy, so body must stay alive and unchanged until
      // Perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded process
    curl_easy_setopt(c, CURLOPT_PROXY, "");     // never through a proxy, whatever the environment says
    // The status line's reason phrase is logged on errors: no HTTP/2.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);  // idle connections do not pile up
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // Zero would mean no timeout to curl. A deadline that has passed, say with left at -20 ms,
    // becomes 1 ms, so a late redirect ends almost at once instead of running without a limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    // One flag governs both checks, the certificate chain and the host name; 2 is libcurl's value
    // for requiring that the name matches.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
    // With an empty path the option stays unset and curl uses its default CA certificates.
    if (!ca_file->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
    return curl_easy_perform(c);
  }
};

// The wait before attempt number retry + 1. Three retries add 100 + 500 + 1000 = 1600 ms of sleep
// on the calling thread, during a login with login_mu_ held.
std::chrono::milliseconds RetryDelay(int retry) {
  switch (retry) {
    case 1:
      return std::chrono::milliseconds(100);
    case 2:
      return std::chrono::milliseconds(500);
    case 3:
      return std::chrono::milliseconds(1000);
    default:
      return std::chrono::milliseconds(0);
  }
}

// Whether a number anywhere in value is NaN or an infinity.
bool HoldsNonFinite(const nlohmann::json& value) {
  // An explicit stack of pointers, so the call depth does not grow with the nesting of the value.
  // For an object the loop visits the member values.
  std::vector<const nlohmann::json*> pending = {&value};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) return true;
    } else if (v->is_structured()) {
      for (const auto& element : *v) pending.push_back(&element);
    }
  }
  return false;
}

// Callers' callbacks may throw; no exception leaves the session.
Error CallResult(const Result& result, const nlohmann::json& value) {
  // parse_error derives from std::exception, so its handler has to come first; in the other order
  // its text would reach the caller through what().
  try {
    return result(value);
  } catch (const nlohmann::json::parse_error&) {
    return Error::Plain(std::string(t::kInternalError) + "JSON parse error");  // its text quotes the input
  } catch (const std::exception& e) {
    return Error::Plain(std::string(t::kInternalError) + e.what());
  }
}

}  // namespace

namespace session_internal {

// Only nesting yields a KuvError built from request; syntax faults come back as plain errors.
// Whatever fails, *out is left as JSON null and not as the reader's discarded value.
Error DecodeJson(std::string_view body, nlohmann::json* out, const KuvError& request) {
  if (JsonNestsDeeperThan(body, kMaxJsonDepth)) {
    *out = nlohmann::json();
    KuvError e = request;
    e.err = t::Format(t::kTooDeep, {std::to_string(kMaxJsonDepth)});
    return Error::Kuv(std::move(e));
  }
  *out = nlohmann::json::parse(body, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (!out->is_discarded()) return Error();
  *out = nlohmann::json();
  const size_t at = JsonErrorOffset(body);
  // JsonErrorOffset answers the size of the text when it ends too early, so a truncated body such
  // as {"a": gets the same error as an empty one. For {"a":x} the offset is 5, the place of the x.
  if (at >= body.size()) return Error::Plain(t::kEmptyJson);
  return Error::Plain(t::kInvalidJsonAt + std::to_string(at));
}

std::optional<std::pair<std::string, std::string>> ParseSetCookie(std::string_view header) {
  std::string_view pair = header.substr(0, header.find(';'));
  // The first '=' splits the pair, so t=x=y gives the name t and the value x=y.
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  // The size check keeps a value that is one lone quote: it is both first and last character, and
  // the length 1 - 2 would wrap.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::make_pair(std::string(name), std::string(value));
}

bool TakeHeaderLine(std::string_view raw, ReplyHeaders* headers) {
  const std::string_view line = Trim(raw);
  if (line.starts_with("HTTP/")) {
    *headers = ReplyHeaders();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      headers->status_text = std::string(Trim(line.substr(sp + 1)));
      // atoi stops at the first character that is no digit: "HTTP/1.1 404 Not Found" leaves "404
      // Not Found" as status_text and 404 as status. A status line without a space keeps status 0,
      // which RestRequest treats as an error.
      headers->status = std::atoi(headers->status_text.c_str());
    }
    return true;
  }
  // Trimming has removed the line end, so an empty line here is the one that closes the header
  // block.
  if (line.empty()) {
    headers->headers_done = true;
    return false;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "set-cookie")) {
    if (auto cookie = ParseSetCookie(value)) headers->cookies.push_back(std::move(*cookie));
  } else if (EqualsIgnoreCase(name, "location")) {
    headers->has_location = true;
  }
  return false;
}

// The body is walked twice: DecodeJson validates and parses it, then ScanObjectMembers finds the
// names in text order, which the parsed object does not keep. The order matters, since the scan
// requires valid JSON.
Error DecodeCollection(std::string_view body, const KuvError& request, int64_t* count,
                       std::optional<nlohmann::json>* results, std::string* raw_results) {
  *count = 0;
  results->reset();
  if (raw_results != nullptr) raw_results->clear();
  nlohmann::json doc;
  Error e = DecodeJson(body, &doc, request);
  if (!e.ok()) return e;
  if (doc.is_null()) return Error();  // nothing to read, as an empty object
  if (!doc.is_object()) return Error::Plain(t::kCollectionNotObject);

  // Every member but "count" and "results" (the link to a next page among
  // them) is ignored. The scan only picks the members; their values come
  // from the one parse above.
  std::vector<JsonMember> members;
  if (!ScanObjectMembers(body, &members)) return Error::Plain(t::kCollectionNotObject);
  const JsonMember* count_member = nullptr;
  const JsonMember* list_member = nullptr;
  // Later matches overwrite earlier ones: {"count":1,"Count":2} gives 2. The pointers stay valid
  // because members is not changed after the scan.
  for (const auto& m : members) {
    if (EqualsIgnoreCase(m.name, "count")) count_member = &m;
    if (EqualsIgnoreCase(m.name, "results")) list_member = &m;
  }
  if (count_member != nullptr) {
    // The lookup finds an existing key, as the scan decodes names the way the parse did. For a
    // name repeated in the same spelling, the parsed object also holds the last value.
    const nlohmann::json& n = doc[count_member->name];
    // is_number_integer is true for unsigned values too, and one above INT64_MAX would turn
    // negative in the conversion. So 9223372036854775808 is refused, as is 3.0, while null leaves
    // the count at 0.
    if (n.is_number_integer() && !(n.is_number_unsigned() && n.get<uint64_t>() > INT64_MAX)) {
      *count = n.get<int64_t>();
    } else if (!n.is_null()) {
      return Error::Plain(t::kCountNotInteger);
    }
  }
  if (list_member != nullptr) {
    // A "results" member that is null still sets *results, to a JSON null. An empty optional
    // therefore means that the body had no such member.
    if (raw_results != nullptr) *raw_results = std::string(list_member->raw);
    *results = std::move(doc[list_member->name]);
  }
  return Error();
}

std::string ErrorBodyText(std::string_view body) {
  nlohmann::json decoded;  // no value unless the body is JSON the client may walk
  // A body nested too deep costs only its text: the caller still gets the failed request with its
  // status.
  if (JsonNestsDeeperThan(body, kMaxJsonDepth)) {
    LOG(WARNING) << t::Format(t::kTooDeep, {std::to_string(kMaxJsonDepth)});
  } else {
    decoded = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) decoded = nlohmann::json();  // not JSON: no value
  }
  return ValueText(MaskSecrets(decoded));
}

}  // namespace session_internal

// ---------------------------------------------------------------------------
// Options.

SessionOption SetRefreshAuthTokenCallback(std::function<std::string()> callback) {
  // The option copies out of its capture instead of moving, so one SessionOption can be applied to
  // several sessions. The options below work the same way.
  return [callback = std::move(callback)](KuvSession& s) {
    s.refreshAuthToken_ = callback;
    return Error();
  };
}

SessionOption SetTenant(std::string tenant) {
  return [tenant = std::move(tenant)](KuvSession& s) {
    s.tenant_ = tenant;
    return Error();
  };
}

// This function is itself an option and goes into the list by name, without a call; its neighbours
// build and return one.
Error SetInsecure(KuvSession& session) {
  session.insecure_ = true;
  return Error();
}

SessionOption SetPassword(std::string password) {
  return [password = std::move(password)](KuvSession& s) {
    s.password_ = password;
    return Error();
  };
}

SessionOption SetCaFile(std::string path) {
  return [path = std::move(path)](KuvSession& s) {
    s.ca_file_ = path;
    return Error();
  };
}

// The limit applies to the body of each exchange. A body of exactly this size is accepted, and one
// byte more ends the transfer.
SessionOption SetMaxReplyBytes(size_t bytes) {
  return [bytes](KuvSession& s) {
    s.max_reply_bytes_ = bytes;
    return Error();
  };
}

// total covers one attempt with its redirects. Each retry starts a new total, and the sleep before
// it is not counted.
SessionOption SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  return [connect, total](KuvSession& s) {
    s.connect_timeout_ = connect;
    s.total_timeout_ = total;
    return Error();
  };
}

Payload JsonPayload(nlohmann::json value) {
  // Payloads are called again on each retry and may be copied; the shared const value makes every
  // call encode the same data without copying the JSON.
  auto shared = std::make_shared<const nlohmann::json>(std::move(value));
  return [shared](std::string* json, std::string* for_log) -> absl::Status {
    // dump() would write null for these, sending a value the caller never
    // chose.
    if (HoldsNonFinite(*shared)) return absl::InvalidArgumentError(t::kBodyNotFinite);
    try {
      *json = shared->dump();
      *for_log = MaskSecrets(*shared).dump();
    } catch (const nlohmann::json::type_error& e) {
      // The only failure of dump(): text that is not UTF-8. Its message
      // shows a byte of the input, so it is not passed on.
      return absl::InvalidArgumentError(t::kBodyNotUtf8);
    }
    return absl::OkStatus();
  };
}

// The pointer is captured, so out must live until the request using this result has returned. It
// is not written when the request fails or answers 204.
Result JsonResult(nlohmann::json* out) {
  return [out](const nlohmann::json& value) {
    *out = value;
    return Error();
  };
}

ApiOption SetName(std::string name) {
  return [name = std::move(name)](ApiOptions& o) {
    o.name = name;
    return Error();
  };
}

ApiOption SetResult(Result result) {
  return [result = std::move(result)](ApiOptions& o) {
    o.result = result;
    return Error();
  };
}

// ---------------------------------------------------------------------------
// The session.

KuvSession::KuvSession(std::string host, std::string username)
    : host_(std::move(host)), username_(std::move(username)), prefix_("https://" + host_ + "/") {
  utils::EnsureCurlGlobalInit();
}

// Defined here because destroying the pooled transports needs the complete Transport type, which
// only this file has.
KuvSession::~KuvSession() = default;

std::unique_ptr<KuvSession::Transport> KuvSession::TakeTransport() {
  {
    std::lock_guard lock(mu_);
    // The transport returned last is taken first, as its connection is the likeliest to be still
    // open. A new handle is created after the lock is released, so a slow curl_easy_init does not
    // hold up other threads.
    if (!idle_.empty()) {
      std::unique_ptr<Transport> t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  auto t = std::make_unique<Transport>();
  t->curl.reset(curl_easy_init());  // null when out of memory: the request fails
  return t;
}

void KuvSession::GiveBack(std::unique_ptr<Transport> transport) {
  if (transport == nullptr || transport->curl == nullptr) return;
  std::lock_guard lock(mu_);
  // A transport beyond the limit is not stored; it is freed with its connection when the argument
  // is destroyed.
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(transport));
}

// The session pointer is non-null even when an option or the login fails, so callers must look at
// the Error. Options run in list order, and the first failure ends the setup before any request is
// sent.
std::pair<std::unique_ptr<KuvSession>, Error> NewKuvSession(std::string host, std::string username,
                                                            std::vector<SessionOption> options) {
  std::unique_ptr<KuvSession> s(new KuvSession(std::move(host), std::move(username)));
  for (const SessionOption& option : options) {
    if (!option) continue;
    Error e = option(*s);
    if (!e.ok()) return {std::move(s), std::move(e)};
  }
  if (s->version_.empty()) s->version_ = t::kDefaultVersion;
  Error e;
  {
    std::lock_guard lock(s->login_mu_);
    e = s->InitiateSession();
  }
  return {std::move(s), std::move(e)};
}

// REQUIRES: login_mu_ is held; it also guards authToken_ between logins. The cookies of both
// requests are stored by RestRequest itself, so nothing is taken from the replies here.
Error KuvSession::InitiateSession() {
  if (insecure_) LOG(WARNING) << t::kInsecureWarning;
  if (refreshAuthToken_) {
    try {
      authToken_ = refreshAuthToken_();
    } catch (const std::exception& e) {
      // This return comes before the cleanup is set up, so the generation stays as it was and a
      // thread waiting in Relogin makes its own login attempt.
      return Error::Plain(std::string(t::kTokenCallbackFailed) + e.what());
    }
  }
  // Whatever its outcome, requests rejected before it now repeat with the
  // state it left rather than log in again themselves.
  absl::Cleanup ended = [this] {
    std::lock_guard lock(mu_);
    // The count goes up only after both login requests, whose cookies thus still match the current
    // generation. A request sent at generation 4 whose reply arrives after the step to 5 has its
    // cookies ignored.
    ++login_generation_;
  };

  // A 401 inside the login must not start another login: with a session id
  // held, the preliminary GET would otherwise recurse without end.
  std::string body;
  int body_status = 0;
  // Its outcome does not matter; its reply brings the first CSRF cookie.
  (void)RestRequest("GET", "", nullptr, 0, /*in_login=*/true, &body, &body_status);

  nlohmann::json credentials = nlohmann::json::object();  // members in ascending order of their names
  credentials[t::kUsernameKey] = username_;
  // A token takes precedence over the password. With a callback set, the token member is sent even
  // when the callback returned an empty string.
  if (!authToken_.empty() || refreshAuthToken_) {
    credentials[t::kTokenKey] = authToken_;
  } else {
    credentials[t::kPasswordKey] = password_;
  }
  const Payload payload = JsonPayload(std::move(credentials));
  Error e = RestRequest("POST", t::kLoginPath, &payload, 0, /*in_login=*/true, &body, &body_status);
  if (!e.ok()) return e;
  // Status 0 after success means a 204, which has nothing to decode. Otherwise the body is parsed
  // only to make a login reply that is not JSON count as a failure.
  if (body_status != 0) {
    nlohmann::json dropped;
    e = session_internal::DecodeJson(body, &dropped, KuvError{std::nullopt, "POST", prefix_ + t::kLoginPath, body_status, std::nullopt});
    if (!e.ok()) return e;
  }
  VLOG(1) << t::Format(t::kLoginResponse, {t::kNil});
  return Error();
}

// seen is the generation the rejected request was sent with. If three requests of generation 7 get
// a 401, the first one in logs in and moves it to 8; the other two then find 8 and return success,
// and their callers repeat the request. mu_ is released before InitiateSession, which locks it
// again.
Error KuvSession::Relogin(uint64_t seen) {
  std::lock_guard login(login_mu_);
  {
    std::lock_guard lock(mu_);
    if (login_generation_ != seen) return Error();
  }
  return InitiateSession();
}

// Makes one attempt and calls itself for the next. retry counts the attempts already made, and
// payload may be null or empty for no body. On success *body and *body_status hold the reply; a
// status of 0 then stands for a 204. On failure *body is empty. REQUIRES: neither mu_ nor, unless
// in_login, login_mu_ is held by the caller.
Error KuvSession::RestRequest(std::string_view verb, std::string_view path, const Payload* payload, int retry,
                              bool in_login, std::string* body, int* body_status) {
  body->clear();
  *body_status = 0;
  const std::string url = prefix_ + std::string(path);
  auto fail = [&](std::optional<std::string> message, int status, std::optional<std::string> err) {
    return Error::Kuv(KuvError{std::move(message), std::string(verb), url, status, std::move(err)});
  };

  // Values 0 to 3 send a request, so there are at most four attempts. A server that keeps
  // answering 419 is asked again after 100, 500 and 1000 ms, and the fifth call ends here.
  if (retry > 3) return fail(std::nullopt, 0, t::kRetriesExhausted);
  if (retry > 0) std::this_thread::sleep_for(RetryDelay(retry));

  // The body, encoded anew for every attempt.
  const bool with_body = payload != nullptr && *payload;
  std::string json;
  std::string json_for_log;
  if (with_body) {
    absl::Status s;
    try {
      s = (*payload)(&json, &json_for_log);
    } catch (const std::exception& e) {
      s = absl::InternalError(e.what());
    }
    if (!s.ok()) return fail(std::nullopt, 0, std::string(s.message()));
  }

  // The request, with the login state as it stands now.
  std::string csrf_token;
  std::string session_id;
  uint64_t generation = 0;
  {
    // The three values are read under one lock so that they belong together: the generation must
    // describe the very session id that is sent, or Relogin would judge a 401 wrongly.
    std::lock_guard lock(mu_);
    csrf_token = csrfToken_;
    session_id = sessionid_;
    generation = login_generation_;
  }
  std::unique_ptr<Transport> transport = TakeTransport();
  CURL* c = transport->curl.get();
  if (c == nullptr) return fail(std::nullopt, 0, std::string(t::kBuildFailed) + t::kNoHttpClient);
  {
    utils::CurlUrlPtr parsed(curl_url());
    if (!parsed) return fail(std::nullopt, 0, std::string(t::kBuildFailed) + t::kNoHttpClient);
    // Parsed only to report a malformed URL as a build failure before anything is sent; the result
    // is not used.
    const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    if (uc != CURLUE_OK) return fail(std::nullopt, 0, std::string(t::kBuildFailed) + curl_url_strerror(uc));
  }

  std::vector<std::pair<std::string_view, std::string>> headers = {
      {t::kContentType, t::kJsonMediaType},
      {t::kAccept, t::kJsonMediaType},
      {t::kVersionHeader, version_},
  };
  std::string cookies;
  if (!csrf_token.empty()) {
    // The CSRF token travels twice, in its own header and as a cookie. With both values set, the
    // Cookie header has the form csrf=T; session=S, under the names of the constants.
    headers.emplace_back(t::kCsrfHeader, csrf_token);
    cookies = std::string(t::kCsrfCookie) + "=" + csrf_token;
  }
  if (!prefix_.empty()) headers.emplace_back(t::kRefererHeader, prefix_);
  if (!tenant_.empty()) headers.emplace_back(t::kTenantHeader, tenant_);
  if (!session_id.empty()) {
    if (!cookies.empty()) cookies += "; ";
    cookies += std::string(t::kSessionCookie) + "=" + session_id;
  }
  if (!cookies.empty()) headers.emplace_back(t::kCookieHeader, cookies);

  // Covers the values from options and those from the server's cookies, before a curl list is
  // built from them. The error names the header and not its value.
  for (const auto& [name, value] : headers) {
    if (!IsHeaderValueSafe(value)) {
      return fail(std::nullopt, 0, std::string(t::kBuildFailed) + t::kBadHeaderValue + std::string(name));
    }
  }
  const utils::SlistPtr list = HeaderList(headers, /*with_secrets=*/true);
  // For a redirect that leaves the server: the cookies and the CSRF token
  // stay with the server that issued them.
  const utils::SlistPtr foreign_list = HeaderList(headers, /*with_secrets=*/false);
  if (!list || !foreign_list) return fail(std::nullopt, 0, std::string(t::kBuildFailed) + t::kNoHttpClient);

  // The request as it goes out, with its secrets masked.
  {
    std::string rendering = std::string(verb) + " " + url.substr(prefix_.size() - 1) + " HTTP/1.1\n";
    rendering += "Host: " + host_ + "\n";
    for (const auto& [name, value] : headers) {
      rendering.append(name).append(": ");
      if (name == t::kCsrfHeader) {
        rendering += t::kMask;
      } else if (name == t::kCookieHeader) {
        std::string masked;
        // The cookie text is built anew under the same conditions as the real header, so the log
        // shows which cookies were sent without their values.
        if (!csrf_token.empty()) masked = std::string(t::kCsrfCookie) + "=" + t::kMask;
        if (!session_id.empty()) {
          if (!masked.empty()) masked += "; ";
          masked += std::string(t::kSessionCookie) + "=" + t::kMask;
        }
        rendering += masked;
      } else {
        rendering += value;
      }
      rendering += "\n";
    }
    rendering += "\n";
    if (with_body) rendering += json_for_log;
    // Request dumps are for --v=1: one exchange is a dozen lines.
    VLOG(1) << t::Format(t::kRequestLog, {rendering});
  }

  // Redirects are followed here rather than by curl, which would keep the
  // method and body of a PUT or DELETE after a 301, 302 or 303.
  const Exchange exchange{std::chrono::steady_clock::now() + total_timeout_, connect_timeout_, insecure_, &ca_file_,
                          transport->error};
  std::string method(verb);
  std::string target = url;
  // A POST without a payload still passes the empty json string. With no body set, curl would take
  // the data of a POST from its read callback, by default standard input.
  const std::string* send = with_body || verb == "POST" ? &json : nullptr;
  curl_slist* header_list = list.get();
  Reply reply;
  CURLcode rc = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    reply = Reply();
    // The fresh Reply has a limit of 0, which would refuse every body byte. Replacing it also
    // drops the cookies and body of a redirect reply: only the last exchange counts.
    reply.max_body = max_reply_bytes_;
    rc = exchange.Perform(c, method, target, send, header_list, &reply);
    if (rc != CURLE_OK || !IsRedirect(reply.status)) break;
    char* next = nullptr;  // the Location resolved against target; owned by the handle
    // A redirect status without a Location ends the loop and is reported below like other statuses
    // outside 200 to 299.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) break;
    if (redirects == kMaxRedirects) return fail(std::nullopt, 0, std::string(t::kSendFailed) + t::kTooManyRedirects);
    target = next;  // the next exchange refuses a target that is not https
    // 307 and 308 keep method and body; 301, 302 and 303 turn into a GET.
    if (reply.status != 307 && reply.status != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      send = nullptr;
    }
    // The comparison is with the first URL, not the previous hop, so a chain that leaves the
    // server and comes back gets the full headers again.
    header_list = SameOrigin(url, target) ? list.get() : foreign_list.get();
  }
  // Worked out before GiveBack, which moves transport away together with its error buffer. The
  // size limit is tested first because curl itself knows only of a write error.
  const std::string cause =
      reply.body_too_large ? t::Format(t::kBodyTooLarge, {std::to_string(max_reply_bytes_)})
      : transport->error[0] != '\0' ? std::string(transport->error)
                                    : curl_easy_strerror(rc);
  // A connection that failed is not kept for later requests.
  if (rc == CURLE_OK) GiveBack(std::move(transport));
  const bool body_failed = rc != CURLE_OK && IsBodyReadFailure(rc, reply);
  if (rc != CURLE_OK && !body_failed) return fail(std::nullopt, 0, std::string(t::kSendFailed) + cause);

  {
    // The cookies of a reply that a login has overtaken are stale.
    std::lock_guard lock(mu_);
    // A reply is compared with the generation read before it was sent, under the same lock that
    // guards the cookies, so no login can slip in between check and store.
    const bool current = login_generation_ == generation;
    for (auto& [name, value] : reply.cookies) {
      VLOG(1) << t::Format(t::kCookieLog, {name});
      if (!current) continue;
      if (name == t::kCsrfCookie) {
        csrfToken_ = std::move(value);
        VLOG(1) << t::Format(t::kSetCsrfLog, {t::kMask});
      } else if (name == t::kSessionCookie) {
        sessionid_ = std::move(value);
      }
    }
  }
  const int status = reply.status;
  VLOG(1) << t::Format(t::kResponseCodeLog, {std::to_string(status)});

  // The retry does not log in. It reads the token again, and the cookies stored just above may
  // have brought a new one, which is why they are handled before the status. This also applies
  // inside a login.
  if (status == 419) return RestRequest(verb, path, payload, retry + 1, in_login, body, body_status);
  // Without a session id there was no login to expire, so a 401 is reported as it is. The login
  // path and in_login are excluded because Relogin would wait for login_mu_, which a running login
  // already holds.
  if (status == 401 && !session_id.empty() && path != t::kLoginPath && !in_login) {
    Error e = Relogin(generation);
    if (!e.ok()) return e;
    return RestRequest(verb, path, payload, retry + 1, in_login, body, body_status);
  }
  if (status < 200 || status > 299) {
    LOG(ERROR) << t::Format(t::kErrorStatusLog, {reply.status_text});
    // With the body incomplete, only the status is reported; a fragment is not shown as the
    // server's message.
    if (body_failed) return fail(std::nullopt, status, std::nullopt);
    const std::string text = session_internal::ErrorBodyText(reply.body);
    LOG(INFO) << t::Format(t::kErrorRespLog, {text});
    return fail(text, status, std::nullopt);
  }
  // Leaves *body empty and *body_status at 0, the sign for callers to skip decoding. A 200 with an
  // empty body does not take this way and fails later as JSON where it is decoded.
  if (status == 204) return Error();
  if (body_failed) return fail(t::Format(t::kBodyReadFailed, {cause}), status, std::nullopt);
  *body = std::move(reply.body);
  *body_status = status;
  return Error();
}

Error KuvSession::Send(std::string_view verb, std::string_view path, const Payload* payload, std::string* body,
                       int* body_status) {
  return RestRequest(verb, path, payload, 0, /*in_login=*/false, body, body_status);
}

Error KuvSession::SendDecoded(std::string_view verb, std::string_view path, const Payload* payload,
                              const Result& result) {
  std::string body;
  int body_status = 0;
  Error e = Send(verb, path, payload, &body, &body_status);
  // After a 204 the result callback is not called, so what it would fill keeps its earlier value.
  if (!e.ok() || body_status == 0) return e;
  nlohmann::json value;
  e = session_internal::DecodeJson(body, &value,
                 KuvError{std::nullopt, std::string(verb), prefix_ + std::string(path), body_status, std::nullopt});
  if (!e.ok()) return e;
  // Checked after decoding: even a call without a callback, such as Delete, fails when a reply
  // other than 204 holds invalid JSON.
  if (!result) return Error();
  return CallResult(result, value);
}

Error KuvSession::Get(std::string_view path, const Result& result) { return SendDecoded("GET", path, nullptr, result); }

Error KuvSession::Post(std::string_view path, const Payload& payload, const Result& result) {
  return SendDecoded("POST", path, &payload, result);
}

Error KuvSession::Put(std::string_view path, const Payload& payload, const Result& result) {
  return SendDecoded("PUT", path, &payload, result);
}

Error KuvSession::Delete(std::string_view path) { return SendDecoded("DELETE", path, nullptr, nullptr); }

// The body is handed over without a JSON check. An empty string may come from a 204 or from an
// empty 200 reply.
Error KuvSession::GetRaw(std::string_view path, std::string* body) {
  int body_status = 0;
  return Send("GET", path, nullptr, body, &body_status);
}

Error KuvSession::PostRaw(std::string_view path, const Payload& payload, std::string* body) {
  int body_status = 0;
  return Send("POST", path, &payload, body, &body_status);
}

// Unlike the string overload, this one tells a 204 (no value) from an empty body (an empty
// string).
Error KuvSession::PostRaw(std::string_view path, const Payload& payload, std::optional<std::string>* body) {
  body->reset();
  std::string text;
  int body_status = 0;
  Error e = Send("POST", path, &payload, &text, &body_status);
  if (e.ok() && body_status != 0) *body = std::move(text);
  return e;
}

Error KuvSession::GetCollectionParsed(std::string_view path, int64_t* count, std::optional<nlohmann::json>* results,
                                      std::string* raw_results) {
  *count = 0;
  results->reset();
  if (raw_results != nullptr) raw_results->clear();
  std::string body;
  int body_status = 0;
  Error e = Send("GET", path, nullptr, &body, &body_status);
  // A 204 counts as success with the values set above: count 0 and no list.
  if (!e.ok() || body_status == 0) return e;
  return session_internal::DecodeCollection(
      body, KuvError{std::nullopt, "GET", prefix_ + std::string(path), body_status, std::nullopt}, count, results,
      raw_results);
}

Error KuvSession::GetCollectionRaw(std::string_view path, KuvCollectionResult* out) {
  *out = KuvCollectionResult();
  std::optional<nlohmann::json> results;
  // The parsed list is dropped. Results keeps the server's text with its member order and number
  // spelling, which parsing and dumping could change.
  return GetCollectionParsed(path, &out->Count, &results, &out->Results);
}

Error KuvSession::GetCollection(std::string_view path, const Result& list) {
  int64_t count = 0;
  std::optional<nlohmann::json> results;
  Error e = GetCollectionParsed(path, &count, &results, nullptr);
  if (!e.ok()) return e;
  // With count 0 the callback is not called, even if the reply has a list. A nonzero count without
  // a "results" member is an error, and the list is passed on without a check that it is an array.
  if (count == 0) return Error();
  if (!results.has_value()) return Error::Plain(t::kNoResultList);
  if (!list) return Error();
  return CallResult(list, *results);
}

Error KuvSession::GetObject(std::string_view objType, const std::vector<ApiOption>& options) {
  ApiOptions o;
  for (const ApiOption& option : options) {
    if (!option) continue;
    Error e = option(o);
    if (!e.ok()) return e;
  }
  if (!o.result) return Error::Plain(t::kNoResultRef);
  if (o.name.empty()) return Error::Plain(t::kNameNotSpecified);

  std::string path = "api/" + std::string(objType) + "?name=";
  {
    std::unique_ptr<Transport> transport = TakeTransport();  // the escaping borrows a handle
    CURL* c = transport->curl.get();
    auto escape = [c](const std::string& value) {
      std::string out;
      if (char* e = curl_easy_escape(c, value.data(), static_cast<int>(value.size()))) {
        out = e;
        curl_free(e);
      }
      return out;
    };
    // Escaping keeps the value inside its own query parameter: the name a b&c becomes a%20b%26c.
    path += escape(o.name);
    // cloud wins over cloudUUID; when both are set, only cloud is sent.
    if (!o.cloud.empty()) {
      path += "&cloud=" + escape(o.cloud);
    } else if (!o.cloudUUID.empty()) {
      path += "&cloud_ref.uuid=" + escape(o.cloudUUID);
    }
    // Returned before the request below, whose own TakeTransport can then reuse this handle and
    // its connection.
    GiveBack(std::move(transport));
  }
  if (o.skipDefault) path += "&skip_default=true";
  if (o.includeName) path += "&include_name=true";

  int64_t count = 0;
  std::optional<nlohmann::json> results;
  Error e = GetCollectionParsed(path, &count, &results, nullptr);
  if (!e.ok()) return e;
  const std::string which = std::string(objType) + t::kWithName + o.name + t::kIsFound;
  // The server's count decides, not the length of the list: a count of 2 with one element is still
  // more than one, and a reply without a count reads as not found.
  if (count == 0) return Error::Plain(t::kNoObjectPrefix + which);
  if (count > 1) return Error::Plain(t::kMoreThanOnePrefix + which);
  // A count of 1 does not prove that an element is there, so the list is checked before front(),
  // which is undefined on an empty array.
  if (!results.has_value() || !results->is_array()) return Error::Plain(t::kResultListNotList);
  if (results->empty()) return Error::Plain(t::kResultListEmpty);
  return CallResult(o.result, results->front());
}

Error KuvSession::GetObjectByName(std::string_view objType, std::string_view name, const Result& result) {
  return GetObject(objType, {SetName(std::string(name)), SetResult(result)});
}

Error KuvSession::GetControllerVersion(std::string* version) {
  nlohmann::json reply;
  Error e = Get(t::kVersionPath, JsonResult(&reply));
  if (!e.ok()) return e;
  // Expects {"version":{"Version":"1.2.3"}} and yields 1.2.3; here the letter case of both names
  // matters. Any other shape, and a 204, which leaves reply null, ends in the error below with
  // *version untouched.
  if (reply.is_object()) {
    auto outer = reply.find("version");
    if (outer != reply.end() && outer->is_object()) {
      auto inner = outer->find("Version");
      if (inner != outer->end() && inner->is_string()) {
        *version = inner->get<std::string>();
        return Error();
      }
    }
  }
  return Error::Plain(t::kNoVersion);
}

}  // namespace kuv::sdk
