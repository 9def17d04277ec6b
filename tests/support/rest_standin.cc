/*
 * Answers HTTPS requests from memory as a REST controller would, so a client's login, session,
 * CSRF and object handling can be exercised. One thread accepts connections and starts a thread
 * for each; that thread reads requests in a loop, records each one, builds the reply and writes
 * it. Building a reply tries scripted replies first, then the root page, login, the session and
 * CSRF checks, the fixed endpoints and finally the generic object store. State is shared by the
 * serving threads and the test's own calls under one mutex, which is released before a reply is
 * delayed or written. A client has to fetch the root for a CSRF cookie, log in with it, and then
 * send the session cookie with its requests.
 */
#include "tests/support/rest_standin.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "utils/sleep.h"

namespace kuv::testing {
namespace {

constexpr char kNotFound[] = R"({"detail":"Not found."})";
constexpr char kNoSession[] = R"({"detail":"Authentication credentials were not provided."})";
constexpr char kBadCredentials[] = R"({"detail":"Invalid username/password."})";
constexpr char kCsrfFailed[] = R"({"detail":"CSRF Failed: CSRF token missing or incorrect."})";
constexpr char kNotAllowed[] = R"({"detail":"Method not allowed."})";
constexpr char kBadBody[] = R"({"detail":"JSON parse error."})";

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// "a=1; b=2" into the map.
void ParseCookies(std::string_view header, std::map<std::string, std::string>* out) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    // Without a further ';' semi is npos, and substr then takes all that is left as the last pair.
    std::string_view pair = header.substr(0, semi);
    const size_t eq = pair.find('=');
    // The cut is at the first '=', so a value may hold more of them ("a=b=c" gives a -> "b=c"). A
    // piece without '=' is dropped, and a name seen again takes the later value, also across
    // several Cookie headers, as they share one map.
    if (eq != std::string_view::npos) (*out)[Trim(pair.substr(0, eq))] = Trim(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
}

// The value of one hex digit in either case, or -1 for any other character, which PercentDecode
// uses to tell a real escape from a stray '%'.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%': "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' cut
    // short by the end or followed by something else is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // Decoded after the split, so an encoded '&' or '=' stays part of its name or value:
    // "?name=a%26b" gives name -> "a&b".
    if (eq != std::string_view::npos) out[PercentDecode(pair.substr(0, eq))] = PercentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string JsonText(const nlohmann::json& v) { return v.dump(); }

}  // namespace

// "//api/pool?name=x" gives "api/pool", and "/" gives "", which Handle takes for the root.
// Trailing slashes are kept, so "api/pool/" and "api/pool" are different paths.
std::string RestStandin::Request::Path() const {
  std::string p = target.substr(0, target.find('?'));
  const size_t first = p.find_first_not_of('/');
  return first == std::string::npos ? std::string() : p.substr(first);
}

std::string RestStandin::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::string();
}

int RestStandin::Request::HeaderCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

std::unique_ptr<RestStandin> RestStandin::Start(Options options, std::string* error) {
  std::unique_ptr<RestStandin> s(new RestStandin(std::move(options)));
  s->listener_ = TlsListener::Start(error);
  if (s->listener_ == nullptr) return nullptr;
  // Filled before the accepting thread starts, so no lock is needed yet.
  s->tokens_.insert(s->options_.tokens.begin(), s->options_.tokens.end());
  // The thread gets the plain pointer because s itself is moved out to the caller; the object it
  // points to stays where it is.
  RestStandin* self = s.get();
  s->acceptor_ = std::jthread([self](std::stop_token stop) { self->AcceptLoop(stop); });
  return s;
}

RestStandin::~RestStandin() {
  // Not joinable when Start gave up because the listener could not be had.
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  // The acceptor has ended by now, so no serving thread can be added any more. The list is moved
  // out under the lock but joined without it: a serving thread may still need mu_ to handle its
  // request, and joining while holding it would deadlock.
  std::list<std::jthread> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  // All are told to stop before the first is joined, so they wind down side by side and not one
  // after another.
  for (auto& t : servers) t.request_stop();
  servers.clear();  // joins
}

// Takes no lock, so it may be called with mu_ held, as AddObject does.
std::string RestStandin::host() const { return "127.0.0.1:" + std::to_string(port()); }

void RestStandin::Script(Scripted reply) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(reply));
}

void RestStandin::AllowToken(std::string token) {
  std::lock_guard lock(mu_);
  tokens_.insert(std::move(token));
}

// CSRF tokens stay valid, so a client can log in again with the cookie it already holds.
void RestStandin::ExpireSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void RestStandin::SetPageSize(int size) {
  std::lock_guard lock(mu_);
  page_size_ = size;
}

// The object must be a JSON object (or null, which becomes one); a uuid or url it brings is
// overwritten. The counter is kept per word and does not go down on a delete, so a uuid is not
// given out twice: after "pool-1" is deleted the next one is "pool-2".
std::string RestStandin::AddObject(const std::string& word, nlohmann::json object) {
  std::lock_guard lock(mu_);
  const std::string uuid = word + "-" + std::to_string(++next_id_[word]);
  object["uuid"] = uuid;
  object["url"] = "https://" + host() + "/api/" + word + "/" + uuid;
  objects_[word].push_back(std::move(object));
  return uuid;
}

std::optional<nlohmann::json> RestStandin::Object(const std::string& word, const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(word);
  if (it == objects_.end()) return std::nullopt;
  for (const auto& o : it->second) {
    if (o.value("uuid", "") == uuid) return o;
  }
  return std::nullopt;
}

std::vector<RestStandin::Request> RestStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RestStandin::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<std::string> RestStandin::IssuedSecrets() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// Sixteen random bytes as 32 hex digits, two for each byte (10 gives "0a"). Needs mu_ held, as it
// appends to issued_.
std::string RestStandin::NewSecret() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  issued_.push_back(out);
  return out;
}

void RestStandin::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = listener_->Accept(std::chrono::milliseconds(100));  // wakes every 100 ms to see a stop
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Counted before the TLS handshake, so a connection whose handshake fails uses up a number
    // too.
    const int connection = ++connections_;
    servers_.emplace_back([this, fd, connection](std::stop_token s) { Serve(fd, connection, s); });
  }
}

void RestStandin::Serve(int fd, int connection, std::stop_token stop) {
  TlsConnection conn(*listener_, fd, std::chrono::seconds(10));
  if (!conn.Handshake()) return;  // e.g. the client does not trust our certificate
  HttpRequest in;
  // An idle keep-alive connection stays open until the client closes it or
  // the stand-in stops.
  while (conn.ReadRequest(&in, stop, std::chrono::hours(1))) {
    Request req;
    req.connection = connection;
    req.received = std::chrono::steady_clock::now();
    req.method = std::move(in.method);
    req.target = std::move(in.target);
    req.headers = std::move(in.headers);
    for (const auto& [name, value] : req.headers) {
      if (name == "cookie") ParseCookies(value, &req.cookies);
    }
    req.body = std::move(in.body);
    // The host the client asked for goes into the urls of the replies, so that following them
    // leads back by the same name.
    const std::string host = req.Header("host").empty() ? this->host() : req.Header("host");

    Reply reply;
    {
      std::lock_guard lock(mu_);
      // Recorded under the same lock that covers the handling, so a test that sees a request's
      // effect on the store also finds it in Requests().
      requests_.push_back(req);
      reply = Handle(req, host);
    }
    // Waits without mu_, so other connections are served meanwhile. A stop during the wait drops
    // the reply, which is then not counted as written.
    if (reply.delay.count() > 0) {
      utils::SleepFor(reply.delay, stop);
      if (stop.stop_requested()) return;
    }
    if (reply.raw.has_value()) {
      conn.Write(*reply.raw);
      ++replies_written_;
      return;
    }
    const bool written = conn.Write(HttpReplyText(reply.status, reply.headers, reply.body, in.close));
    ++replies_written_;
    if (!written || in.close) return;
  }
}

// REQUIRES: mu_ held.
RestStandin::Reply RestStandin::Handle(const Request& req, const std::string& host) {
  const std::string path = req.Path();
  // The oldest matching script wins, so one with an empty path takes requests ahead of a later one
  // for a particular path. With times = 2 the first match leaves 1 and the second leaves 0 and
  // removes it. The reply is copied out before that, since erasing destroys the script.
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    Reply r{it->status, it->body, it->headers, it->delay, it->raw};
    if (--it->times <= 0) scripted_.erase(it);
    return r;
  }

  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  auto json_reply = [&](int status, std::string body) { return Reply{status, std::move(body), json_type, {}}; };
  auto cookie_of = [&](const char* name) {
    auto it = req.cookies.find(name);
    return it == req.cookies.end() ? std::string() : it->second;
  };
  const std::string csrf_cookie = cookie_of("csrftoken");
  // An empty cookie must not pass: a missing header also reads as "", and the two would be equal.
  const bool csrf_ok = !csrf_cookie.empty() && req.Header("x-csrftoken") == csrf_cookie;

  if (path.empty()) {
    if (req.method != "GET") return json_reply(405, kNotAllowed);
    const std::string csrf = NewSecret();
    csrf_tokens_.insert(csrf);
    return Reply{200,
                 "<html><body>controller</body></html>",
                 {{"Content-Type", "text/html"},
                  {"Set-Cookie", "csrftoken=" + csrf + "; expires=Thu, 01 Jan 2099 00:00:00 GMT; Max-Age=31449600; "
                                                       "Path=/; SameSite=Lax; Secure"}},
                 {}};
  }

  if (path == "login") {
    if (req.method != "POST") return json_reply(405, kNotAllowed);
    if (!csrf_ok || csrf_tokens_.count(csrf_cookie) == 0) return json_reply(403, kCsrfFailed);
    // With exceptions off, text that does not parse gives a discarded value; that is no object, so
    // it is answered with 400 like any other non-object.
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json_reply(400, kBadBody);
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string token = text("token");
    const std::string password = text("password");
    const bool user_ok = text("username") == options_.username;
    // The checks for empty matter: a missing or non-string field reads as "", and the default
    // password is "" as well, so without them a login with no password would match.
    const bool secret_ok = (!token.empty() && tokens_.count(token) > 0) ||
                           (!password.empty() && password == options_.password);
    if (!user_ok || !secret_ok) return json_reply(401, kBadCredentials);
    const std::string session = NewSecret();
    sessions_.insert(session);
    const std::string csrf = NewSecret();  // a login turns the CSRF token over
    csrf_tokens_.insert(csrf);
    Reply r = json_reply(200, JsonText({{"user", {{"username", options_.username}}}}));
    r.headers.emplace_back("Set-Cookie", "csrftoken=" + csrf + "; Max-Age=31449600; Path=/; SameSite=Lax");
    r.headers.emplace_back("Set-Cookie", "sessionid=" + session + "; HttpOnly; Path=/; SameSite=Lax; Secure");
    return r;
  }

  // Comes before the path is looked at, so without a session even an unknown path answers 401, not
  // 404.
  if (sessions_.count(cookie_of("sessionid")) == 0) return json_reply(401, kNoSession);
  if (req.method != "GET" && !csrf_ok) return json_reply(403, kCsrfFailed);
  if (path == "api/initial-data") {
    if (req.method != "GET") return json_reply(405, kNotAllowed);
    return json_reply(200, JsonText({{"version", {{"Version", options_.version}}}}));
  }
  // The job manager's cleanups and checks: the server does the work.
  for (const char* job : {"session-job", "auth-token-job", "consistency-check-job", "secure-channel-cleanup-job"}) {
    if (path == std::string("api/jobmanager/") + job + "/") {
      if (req.method != "POST") return json_reply(405, kNotAllowed);
      return json_reply(200, JsonText({{"job", job}, {"status", "done"}}));
    }
  }
  // Renewal of a stored certificate.
  if (path.starts_with("api/sslkeyandcertificate/") && path.ends_with("/renew")) {
    const std::string prefix = "api/sslkeyandcertificate/";
    const std::string uuid = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/renew").size());
    if (req.method != "POST") return json_reply(405, kNotAllowed);
    const std::vector<nlohmann::json>& certs = objects_["sslkeyandcertificate"];
    const bool known = std::any_of(certs.begin(), certs.end(),
                                   [&](const nlohmann::json& o) { return o.value("uuid", "") == uuid; });
    if (!known) return json_reply(404, kNotFound);
    return json_reply(200, JsonText({{"uuid", uuid}, {"renewal", "started"}}));
  }
  return HandleObjects(req, host, path);
}

// REQUIRES: mu_ held.
RestStandin::Reply RestStandin::HandleObjects(const Request& req, const std::string& host, const std::string& path) {
  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  auto json_reply = [&](int status, std::string body) { return Reply{status, std::move(body), json_type, {}}; };
  if (!path.starts_with("api/")) return json_reply(404, kNotFound);
  const std::string rest = path.substr(4);
  const size_t slash = rest.find('/');
  const std::string word = rest.substr(0, slash);
  if (word.empty()) return json_reply(404, kNotFound);
  // A word not seen before gets an empty list here, so listing it answers a count of 0 and not
  // 404.
  std::vector<nlohmann::json>& list = objects_[word];

  if (slash == std::string::npos) {
    if (req.method == "GET") {
      const auto query = QueryOf(req.target);
      auto name = query.find("name");
      nlohmann::json results = nlohmann::json::array();
      for (const auto& o : list) {
        if (name == query.end() || o.value("name", "") == name->second) results.push_back(o);
      }
      // Taken before the page is cut, so it is the number of all matches: 5 objects with a page
      // size of 2 give a count of 5, two results and a "next" link.
      nlohmann::json reply = {{"count", results.size()}};
      if (page_size_ > 0 && static_cast<int>(results.size()) > page_size_) {
        results.erase(results.begin() + page_size_, results.end());
        reply["next"] = "https://" + host + "/api/" + word + "?page=2";
      }
      reply["results"] = std::move(results);
      return json_reply(200, JsonText(reply));
    }
    if (req.method == "POST") {
      nlohmann::json object = nlohmann::json::parse(req.body, nullptr, false);
      if (!object.is_object()) return json_reply(400, kBadBody);
      const std::string uuid = word + "-" + std::to_string(++next_id_[word]);
      object["uuid"] = uuid;
      object["url"] = "https://" + host + "/api/" + word + "/" + uuid;
      list.push_back(object);
      return json_reply(201, JsonText(object));
    }
    return json_reply(405, kNotAllowed);
  }

  // Everything after the first slash, further slashes included. "api/pool/" gives an empty uuid,
  // which no stored object has, so it answers 404.
  const std::string uuid = rest.substr(slash + 1);
  auto it = std::find_if(list.begin(), list.end(), [&](const nlohmann::json& o) { return o.value("uuid", "") == uuid; });
  if (it == list.end()) return json_reply(404, kNotFound);
  if (req.method == "GET") return json_reply(200, JsonText(*it));
  if (req.method == "PUT") {
    nlohmann::json object = nlohmann::json::parse(req.body, nullptr, false);
    if (!object.is_object()) return json_reply(400, kBadBody);
    // A PUT replaces the whole object, and fields missing from the body are gone afterwards. The
    // uuid and url are the exception: they keep their stored values whatever the body says, so the
    // url must be read before the old object is overwritten.
    object["uuid"] = uuid;
    object["url"] = (*it)["url"];
    *it = object;
    return json_reply(200, JsonText(object));
  }
  if (req.method == "DELETE") {
    list.erase(it);
    return Reply{204, "", {}, {}};
  }
  return json_reply(405, kNotAllowed);
}

}  // namespace kuv::testing
