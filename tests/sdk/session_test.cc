// The REST session against the stand-in REST API over real HTTPS.
#include "sdk/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/session/kuv_error.h"
#include "sdk/session/reply_body.h"
#include "sdk/session/value_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/rest_standin.h"
#include "tests/support/wait.h"

namespace {

using kuv::sdk::ApiOption;
using kuv::sdk::Error;
using kuv::sdk::JsonPayload;
using kuv::sdk::JsonResult;
using kuv::sdk::KuvCollectionResult;
using kuv::sdk::KuvError;
using kuv::sdk::KuvSession;
using kuv::sdk::NewKuvSession;
using kuv::sdk::Result;
using kuv::sdk::SessionOption;
using kuv::testing::LogCapture;
using kuv::testing::RestStandin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr char kPassword[] = "pw-Secret-4711";

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    RestStandin::Options o;
    o.password = kPassword;
    // Three tokens are accepted so that a test can tell from a login's body which call of the
    // callback supplied it.
    o.tokens = {"T", "T1", "T2"};
    std::string error;
    api_ = RestStandin::Start(o, &error);
    ASSERT_NE(api_, nullptr) << error;
  }

  // A session logged in with a token callback that returns the tokens in
  // turn (the last one again once they run out) and counts its calls.
  std::unique_ptr<KuvSession> LoggedIn(std::vector<std::string> tokens = {"T"},
                                       std::vector<SessionOption> more = {}) {
    // EXPECT rather than ASSERT is used below because this method returns a value. The caller's
    // options go after these defaults.
    std::vector<SessionOption> options = {
        kuv::sdk::SetCaFile(api_->ca_file()),
        kuv::sdk::SetTenant("*"),
        kuv::sdk::SetRefreshAuthTokenCallback([this, tokens] {
          // With T1 and T2 the calls give T1, T2, T2 and so on: the index stops at the last token.
          // The list must not be empty, since size() - 1 would then wrap to a huge number. The
          // list is captured by copy because the session calls this again long after LoggedIn()
          // has returned, while the counter is the fixture's, so a session must not outlive its
          // test.
          const size_t i = std::min<size_t>(token_calls_++, tokens.size() - 1);
          return tokens[i];
        }),
    };
    for (auto& o : more) options.push_back(std::move(o));
    auto [session, err] = NewKuvSession(api_->host(), "admin", std::move(options));
    EXPECT_TRUE(err.ok()) << err.text();
    return std::move(session);
  }

  // The path comes without a leading slash, in the same form in which the tests hand it to the
  // session, so Url("login") is the address that appears in an error text.
  std::string Url(const std::string& path) const { return "https://" + api_->host() + "/" + path; }

  // The recorded requests' method and target: "GET /api/pool".
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : api_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::unique_ptr<RestStandin> api_;
  // Atomic because a renewed login runs the callback on whichever thread sent the refused request.
  std::atomic<int> token_calls_{0};
};

// A port on which nothing listens: connections to it are refused.
class ClosedPort {
 public:
  // sin_port stays 0 from the initialiser, so bind() lets the system choose a free port and
  // getsockname() is needed to learn which. As listen() is not called, connection attempts are
  // refused. The socket stays open meanwhile, which keeps other programs from being given the same
  // port.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Gives the port back, so the object has to live as long as a test counts on the refusal.
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Session, LoginWithTokenCallbackSendsSortedCredentials) {
  auto session = LoggedIn({"T"});
  EXPECT_EQ(token_calls_, 1);
  EXPECT_EQ(session->prefix(), "https://" + api_->host() + "/");
  // The order matters: the reply to the GET of the root sets the CSRF cookie that the login then
  // has to send back.
  EXPECT_THAT(Sent(), ElementsAre("GET /", "POST /login"));

  const auto requests = api_->Requests();
  const auto& get = requests[0];
  const auto& login = requests[1];
  // Compared byte for byte, which pins the order of the members: token comes before username.
  EXPECT_EQ(login.body, R"({"token":"T","username":"admin"})");
  EXPECT_EQ(login.Header("content-type"), "application/json");
  EXPECT_EQ(login.Header("accept"), "application/json");
  EXPECT_EQ(login.Header("x-kuv-version"), "17.1.2");
  EXPECT_EQ(login.Header("referer"), session->prefix());
  // The tenant travels on the login too, and the CSRF cookie of the root's
  // reply comes back as cookie and header.
  EXPECT_EQ(get.Header("x-kuv-tenant"), "*");
  EXPECT_EQ(login.Header("x-kuv-tenant"), "*");
  // Nothing has set a cookie before the first request, so it has neither a Cookie header nor a
  // CSRF header, not even an empty one.
  EXPECT_EQ(get.HeaderCount("x-csrftoken"), 0);
  EXPECT_EQ(get.HeaderCount("cookie"), 0);
  ASSERT_EQ(login.cookies.count("csrftoken"), 1u);
  EXPECT_EQ(login.Header("x-csrftoken"), login.cookies.at("csrftoken"));
  // The session id first arrives with the reply to the login, so the login itself cannot carry
  // one.
  EXPECT_EQ(login.cookies.count("sessionid"), 0u);
}

TEST_F(Session, LoginWithPasswordWhenNoCallbackIsSet) {
  auto [session, err] =
      NewKuvSession(api_->host(), "admin", {kuv::sdk::SetCaFile(api_->ca_file()), kuv::sdk::SetPassword(kPassword)});
  ASSERT_TRUE(err.ok()) << err.text();
  const auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Without a callback the password takes the token's place in the body, and the members are again
  // in sorted order.
  EXPECT_EQ(requests[1].body, std::string(R"({"password":")") + kPassword + R"(","username":"admin"})");
  EXPECT_EQ(requests[1].HeaderCount("x-kuv-tenant"), 0);  // no tenant set: no header
}

TEST_F(Session, EveryRequestCarriesBothCookiesAndTheHeadersInOrder) {
  auto session = LoggedIn();
  api_->ClearRequests();
  json reply;
  ASSERT_TRUE(session->Get("api/pool", JsonResult(&reply)).ok());
  ASSERT_TRUE(session->Post("api/pool", JsonPayload({{"name", "p"}}), nullptr).ok());

  const auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    // The two cookies share a single header line, with the CSRF token first; the text below would
    // not match if they came in two lines or the other way round.
    ASSERT_EQ(r.HeaderCount("cookie"), 1);
    const std::string csrf = r.cookies.at("csrftoken");
    const std::string sid = r.cookies.at("sessionid");
    EXPECT_EQ(r.Header("cookie"), "csrftoken=" + csrf + "; sessionid=" + sid);
    EXPECT_EQ(r.Header("x-csrftoken"), csrf);
    EXPECT_EQ(r.Header("x-kuv-version"), "17.1.2");
    EXPECT_EQ(r.Header("x-kuv-tenant"), "*");
    EXPECT_EQ(r.Header("referer"), session->prefix());
    std::vector<std::string> ours;
    // Keeps the session's own headers in the order they arrived and skips what the transport adds.
    // Since the list is matched as a whole, a header that is missing, doubled or moved fails the
    // test. Names are compared in small letters.
    for (const auto& [name, value] : r.headers) {
      if (name == "content-type" || name == "accept" || name == "x-kuv-version" || name == "x-csrftoken" ||
          name == "referer" || name == "x-kuv-tenant" || name == "cookie") {
        ours.push_back(name);
      }
    }
    EXPECT_THAT(ours, ElementsAre("content-type", "accept", "x-kuv-version", "x-csrftoken", "referer",
                                  "x-kuv-tenant", "cookie"));
  }
  // The login turned the CSRF token over: the session sends the newest one.
  const auto secrets = api_->IssuedSecrets();
  EXPECT_EQ(requests[0].cookies.at("csrftoken"), secrets.back());
  // One connection, reused by every request of the session.
  for (const auto& r : api_->Requests()) EXPECT_EQ(r.connection, 1);
}

TEST_F(Session, OperationsOnObjects) {
  auto session = LoggedIn();

  json created;
  ASSERT_TRUE(session->Post("api/pool", JsonPayload({{"name", "p1"}, {"enabled", true}}), JsonResult(&created)).ok());
  const std::string uuid = created.value("uuid", "");
  EXPECT_EQ(uuid, "pool-1");
  EXPECT_EQ(created.value("url", ""), Url("api/pool/pool-1"));

  json got;
  ASSERT_TRUE(session->Get("api/pool/" + uuid, JsonResult(&got)).ok());
  EXPECT_EQ(got, created);

  json updated;
  ASSERT_TRUE(session->Put("api/pool/" + uuid, JsonPayload({{"name", "p1"}, {"enabled", false}}), JsonResult(&updated))
                  .ok());
  // The default given to value() is true, so a reply without the member would fail here: false has
  // to be really present. The next line checks the stored object in the same way, not just the
  // reply.
  EXPECT_EQ(updated.value("enabled", true), false);
  EXPECT_EQ(api_->Object("pool", uuid)->value("enabled", true), false);

  std::string raw;
  ASSERT_TRUE(session->GetRaw("api/pool/" + uuid, &raw).ok());
  // GetRaw() hands over the text of the body as received; dump() gives the same compact text with
  // sorted members, so the two can be compared directly.
  EXPECT_EQ(raw, updated.dump());
  ASSERT_TRUE(session->PostRaw("api/pool", JsonPayload({{"name", "p2"}}), &raw).ok());
  EXPECT_EQ(json::parse(raw).value("uuid", ""), "pool-2");

  // 204: success without a body.
  EXPECT_TRUE(session->Delete("api/pool/" + uuid).ok());
  EXPECT_FALSE(api_->Object("pool", uuid).has_value());

  // A 200 with an empty body is not JSON.
  api_->Script({.path = "api/pool/pool-2", .status = 200, .body = ""});
  Error e = session->Delete("api/pool/pool-2");
  // The request itself went through, so this is a plain error of the decoder, without verb, URL or
  // status.
  EXPECT_EQ(e.text(), "unexpected end of JSON input");
  EXPECT_EQ(e.kuv(), nullptr);

  // 404: the decoded error body in its text form.
  e = session->Get("api/pool/" + uuid, JsonResult(&got));
  EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool/pool-1") +
                          ": HTTP code: 404; error from Kuv: map[detail:Not found.]");
  ASSERT_NE(e.kuv(), nullptr);
  EXPECT_EQ(e.kuv()->httpStatusCode, 404);
  EXPECT_EQ(e.kuv()->Message, "map[detail:Not found.]");
  EXPECT_EQ(e.kuv()->verb, "GET");

  // An error body that is not JSON has no value.
  api_->Script({.path = "api/pool", .status = 500, .body = "<html>oops</html>"});
  // A null result means that the caller does not want the value; the status is still checked and
  // turned into an error.
  e = session->Get("api/pool", nullptr);
  EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool") +
                          ": HTTP code: 500; error from Kuv: <nil>");
}

TEST_F(Session, RepliesThatAreNotJson) {
  auto session = LoggedIn();
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  };
  // Builds 513 nested objects around the number 1, one level more than the session accepts.
  std::string objects_too_deep;
  for (int i = 0; i < 513; ++i) objects_too_deep += R"({"a":)";
  objects_too_deep += "1" + std::string(513, '}');
  const std::string too_deep =
      "Encountered an error on GET request to URL " + Url("api/pool") + ": error: the reply body nests deeper than 512 levels";
  // The byte in the error counts from zero: in [1,2,x] the x has index 5, and in {"a":1} x the
  // stray x has index 8, after seven bytes of object and one space. In the last row the text is
  // both too deep and unfinished, and the depth is what gets reported. The depth errors name the
  // request, the syntax errors do not.
  const std::vector<Row> rows = {
      {"garbage", "[1,2,x]", "invalid JSON in reply body at byte 5"},
      {"truncated", R"({"count":1,"results":[)", "unexpected end of JSON input"},
      {"trailing text", R"({"a":1} x)", "invalid JSON in reply body at byte 8"},
      // Hostile replies: every walk over a decoded value recurses per level.
      {"lists nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), too_deep},
      {"objects nested one past the bound", objects_too_deep, too_deep},
      {"nested past the bound, not closed", std::string(100000, '['), too_deep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Three uses, one for each way of reading below: Get(), GetCollectionRaw() and GetRaw().
    api_->Script({.path = "api/pool", .times = 3, .body = row.body});
    json value;
    EXPECT_EQ(session->Get("api/pool", JsonResult(&value)).text(), row.want);
    KuvCollectionResult raw;
    EXPECT_EQ(session->GetCollectionRaw("api/pool", &raw).text(), row.want);
    // GetRaw does not decode.
    std::string body;
    // Returns even the deeply nested bodies unchanged, since neither syntax nor depth is looked
    // at. A caller that parses the text has to bound the depth itself.
    EXPECT_TRUE(session->GetRaw("api/pool", &body).ok());
    EXPECT_EQ(body, row.body);
  }
  // A secret in a malformed body stays out of the error.
  api_->Script({.path = "api/pool", .body = R"({"password":"leak-me")"});
  EXPECT_THAT(session->Get("api/pool", nullptr).text(), Not(HasSubstr("leak-me")));

  // At the bound, and brackets inside texts, decode.
  std::string at_bound = std::string(511, '[') + R"({"s":")" + std::string(5000, '[') + R"("})" + std::string(511, ']');
  api_->Script({.path = "api/pool", .body = at_bound});
  json value;
  ASSERT_TRUE(session->Get("api/pool", JsonResult(&value)).ok());
  EXPECT_EQ(value.dump(), at_bound);

  // Error replies whose bodies cannot be walked have no value, as bodies
  // that are not JSON.
  struct ErrorRow {
    const char* name;
    std::string body;
  };
  const std::vector<ErrorRow> error_rows = {
      {"lists nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"objects nested one past the bound", objects_too_deep},
  };
  for (const ErrorRow& row : error_rows) {
    SCOPED_TRACE(row.name);
    api_->Script({.path = "api/pool", .status = 400, .body = row.body});
    Error e = session->Get("api/pool", JsonResult(&value));
    // The status of the reply survives although its body cannot be decoded: the caller still sees
    // 400, and the text shows <nil> where the value would be.
    ASSERT_NE(e.kuv(), nullptr);
    EXPECT_EQ(e.kuv()->httpStatusCode, 400);
    EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool") +
                            ": HTTP code: 400; error from Kuv: <nil>");
  }
  EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
}

TEST_F(Session, RepliesBeyondTheSizeBound) {
  auto session = LoggedIn({"T"}, {kuv::sdk::SetMaxReplyBytes(4096)});
  // Two brackets and two quotes take 4 bytes, so n - 4 letters fill the rest: 4096 gives 4092
  // letters. n must be at least 4, or the subtraction wraps.
  auto list_of_length = [](size_t n) { return "[\"" + std::string(n - 4, 'x') + "\"]"; };
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  // The bound is inclusive: 4096 bytes pass and 4097 do not. An oversized body of a successful
  // reply is an error of its own with the reason in the text, while for an error reply the body is
  // given up and the status alone is reported.
  const std::vector<Row> rows = {
      {"at the bound", 200, list_of_length(4096), ""},
      {"one byte beyond", 200, list_of_length(4097),
       "Encountered an error on GET request to URL " + Url("api/pool") +
           ": HTTP code: 200; error from Kuv: Response body read failed: the reply body is longer than 4096 bytes"},
      {"an error reply of 1 MiB", 500, list_of_length(1 << 20),
       "Encountered an error on GET request to URL " + Url("api/pool") + ": HTTP code: 500."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api_->Script({.path = "api/pool", .status = row.status, .body = row.body});
    json value;
    Error e = session->Get("api/pool", JsonResult(&value));
    EXPECT_EQ(e.text(), row.want);
    if (row.want.empty()) EXPECT_EQ(value.dump(), row.body);
  }
  // The raw reads are bounded as well; the session goes on afterwards.
  api_->Script({.path = "api/pool", .body = list_of_length(5000)});
  std::string raw;
  EXPECT_FALSE(session->GetRaw("api/pool", &raw).ok());
  // A failed raw read leaves no partial text behind that a caller might take for the whole body.
  EXPECT_TRUE(raw.empty());
  EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
}

TEST_F(Session, RedirectsAndRepliesThatBreakOff) {
  auto session = LoggedIn();
  api_->AddObject("pool", {{"name", "a"}});
  {
    SCOPED_TRACE("redirect on the same host");
    api_->Script({.path = "api/old", .status = 302, .headers = {{"Location", "/api/pool"}}});
    json list;
    // The one pool stored above makes the count 1, which shows that the value comes from the
    // target of the redirect.
    ASSERT_TRUE(session->Get("api/old", JsonResult(&list)).ok());
    EXPECT_EQ(list.value("count", 0), 1);
  }
  {
    SCOPED_TRACE("redirect to plain http");
    api_->Script({.path = "api/old", .status = 302, .headers = {{"Location", "http://" + api_->host() + "/api/pool"}}});
    // The step from https to http is not followed. The error names the URL that was asked for, not
    // the target of the redirect.
    EXPECT_THAT(session->Get("api/old", nullptr).text(),
                StartsWith("Encountered an error on GET request to URL " + Url("api/old") +
                           ": error: sending the request failed: "));
  }
  {
    SCOPED_TRACE("2xx body cut short");
    // The header promises 100 bytes and only 8 follow before the reply ends. The status line had
    // arrived, so the error keeps 200 and tells of the failed read in its message.
    api_->Script({.path = "api/pool", .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"count\""});
    Error e = session->Get("api/pool", nullptr);
    ASSERT_NE(e.kuv(), nullptr);
    EXPECT_EQ(e.kuv()->httpStatusCode, 200);
    ASSERT_TRUE(e.kuv()->Message.has_value());
    EXPECT_THAT(*e.kuv()->Message, StartsWith("Response body read failed: "));
    EXPECT_THAT(e.text(), HasSubstr(": HTTP code: 200; error from Kuv: Response body read failed: "));
  }
  {
    SCOPED_TRACE("error body cut short");
    api_->Script({.path = "api/pool", .raw = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{"});
    Error e = session->Get("api/pool", nullptr);
    // With an error status the unread body costs only the message: the text ends after the code.
    EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool") + ": HTTP code: 500.");
  }
  EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
}

TEST_F(Session, RedirectsTurnIntoAGetOnlyOn301To303) {
  auto session = LoggedIn();
  const std::string sent_body = R"({"name":"p"})";
  struct Row {
    const char* verb;
    int status;
    const char* want_method;
    bool want_body;
  };
  // 301, 302 and 303 turn the method into GET and drop the body, while 307 and 308 repeat both. A
  // PUT answered with 301 is thus followed by a GET with an empty body, and one answered with 307
  // by a PUT with the same body. DELETE has no body in the first place, so its rows want none even
  // where the method is kept.
  const std::vector<Row> rows = {
      {"PUT", 303, "GET", false},    {"DELETE", 303, "GET", false}, {"POST", 302, "GET", false},
      {"PUT", 301, "GET", false},    {"PUT", 307, "PUT", true},     {"DELETE", 307, "DELETE", false},
      {"POST", 308, "POST", true},   {"DELETE", 308, "DELETE", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.verb) + " " + std::to_string(row.status));
    // The redirect's own cookie does not count: only the final reply's do.
    api_->Script({.path = "api/old",
                  .status = row.status,
                  .headers = {{"Location", "/api/new"}, {"Set-Cookie", "csrftoken=from-redirect; Path=/"}}});
    api_->Script({.path = "api/new", .body = "{}"});
    api_->ClearRequests();
    const std::string verb = row.verb;
    const Error e = verb == "PUT"    ? session->Put("api/old", JsonPayload({{"name", "p"}}), nullptr)
                    : verb == "POST" ? session->Post("api/old", JsonPayload({{"name", "p"}}), nullptr)
                                     : session->Delete("api/old");
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_THAT(Sent(), ElementsAre(verb + " /api/old", std::string(row.want_method) + " /api/new"));
    const auto requests = api_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, row.want_body ? sent_body : "");
    // Same server: the cookies and the CSRF header go along.
    EXPECT_EQ(requests[1].cookies, requests[0].cookies);
    EXPECT_EQ(requests[1].Header("x-csrftoken"), requests[0].Header("x-csrftoken"));
  }
  api_->ClearRequests();
  ASSERT_TRUE(session->Get("api/pool", nullptr).ok());
  // The same for later requests: the value offered by eight redirects has not entered the session.
  EXPECT_NE(api_->Requests().at(0).cookies.at("csrftoken"), "from-redirect");
}

TEST_F(Session, ARedirectToAnotherServerCarriesNoCookies) {
  auto session = LoggedIn();
  // Another host name for the same stand-in: another server to the session.
  api_->Script({.path = "api/old",
                .status = 307,
                .headers = {{"Location", "https://localhost:" + std::to_string(api_->port()) + "/api/new"}}});
  api_->Script({.path = "api/new", .body = "{}"});
  api_->ClearRequests();
  // 307 keeps method and body, so the object itself does go to the other server; just the cookies
  // and the CSRF header, which belong to the login, are held back. The tenant header goes along
  // too.
  ASSERT_TRUE(session->Put("api/old", JsonPayload({{"name", "p"}}), nullptr).ok());
  const auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"name":"p"})");
  EXPECT_EQ(requests[1].HeaderCount("cookie"), 0);
  EXPECT_EQ(requests[1].HeaderCount("x-csrftoken"), 0);
  EXPECT_EQ(requests[1].Header("x-kuv-tenant"), "*");
}

TEST_F(Session, TenRedirectsAreFollowedAndNoMore) {
  auto session = LoggedIn();
  {
    SCOPED_TRACE("10 redirects");
    api_->Script({.path = "api/loop", .times = 10, .status = 302, .headers = {{"Location", "/api/loop"}}});
    api_->ClearRequests();
    json list;
    ASSERT_TRUE(session->Get("api/loop", JsonResult(&list)).ok());
    EXPECT_EQ(list.value("count", -1), 0);
    EXPECT_EQ(api_->Requests().size(), 11u);
  }
  {
    SCOPED_TRACE("11 redirects");
    // With one redirect more the eleventh request is again answered by a redirect, which is not
    // followed. The number of requests is therefore 11 here as well, and the outcome is an error
    // with status 0, since no final reply came.
    api_->Script({.path = "api/loop", .times = 11, .status = 302, .headers = {{"Location", "/api/loop"}}});
    api_->ClearRequests();
    Error e = session->Get("api/loop", nullptr);
    EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/loop") +
                            ": error: sending the request failed: stopped after 10 redirects");
    ASSERT_NE(e.kuv(), nullptr);
    EXPECT_EQ(e.kuv()->httpStatusCode, 0);
    EXPECT_EQ(api_->Requests().size(), 11u);
  }
}

TEST_F(Session, PathsAreSentAsWritten) {
  auto session = LoggedIn();
  api_->Script({.path = "api/./pool/../pool", .body = R"({"as":"written"})"});
  api_->ClearRequests();
  std::string body;
  ASSERT_TRUE(session->GetRaw("api/./pool/../pool", &body).ok());
  EXPECT_EQ(body, R"({"as":"written"})");
  EXPECT_EQ(api_->Requests().at(0).target, "/api/./pool/../pool");
}

TEST_F(Session, Collections) {
  auto session = LoggedIn();
  for (const char* name : {"a", "b", "c"}) api_->AddObject("pool", {{"name", name}});

  KuvCollectionResult raw;
  ASSERT_TRUE(session->GetCollectionRaw("api/pool", &raw).ok());
  // The raw form gives the count as a number and the list as undecoded text, which the caller
  // parses.
  EXPECT_EQ(raw.Count, 3);
  EXPECT_EQ(json::parse(raw.Results).size(), 3u);

  // Only the first page: one request, the reply's own objects.
  api_->SetPageSize(2);
  api_->ClearRequests();
  json list;
  ASSERT_TRUE(session->GetCollection("api/pool", JsonResult(&list)).ok());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value("name", ""), "a");
  EXPECT_EQ(api_->Requests().size(), 1u);

  // Count 0 leaves the list untouched.
  api_->Script({.path = "api/empty", .body = R"({"count":0,"results":[{"name":"ghost"}]})"});
  // The count decides, not the list: with 0 the result function is not called, although the reply
  // holds an object. A caller's variable therefore keeps its former value and must start out
  // empty.
  bool called = false;
  ASSERT_TRUE(session->GetCollection("api/empty", [&](const json&) {
                       called = true;
                       return Error();
                     }).ok());
  EXPECT_FALSE(called);

  // "count" and "results" in any letter case; the raw list text unchanged.
  const std::string list_text = R"([ {"name" : "x", "n": 1.50} ])";
  api_->Script({.path = "api/odd", .body = R"({"COUNT":1,"next":"https://h/api/odd?page=2","Results":)" + list_text +
                                           "}"});
  ASSERT_TRUE(session->GetCollectionRaw("api/odd", &raw).ok());
  EXPECT_EQ(raw.Count, 1);
  EXPECT_EQ(raw.Results, list_text);

  // A count that is no integer is a decoding error; so is a reply that is
  // no object.
  api_->Script({.path = "api/odd", .body = R"({"count":"3","results":[]})"});
  EXPECT_EQ(session->GetCollectionRaw("api/odd", &raw).text(), "collection reply: \"count\" is not an integer");
  api_->Script({.path = "api/odd", .body = R"([1,2])"});
  EXPECT_EQ(session->GetCollectionRaw("api/odd", &raw).text(), "collection reply is not a JSON object");

  // A reply that starts with a UTF-8 byte-order mark reads as without it.
  api_->Script({.path = "api/bom", .body = "\xEF\xBB\xBF" R"({"count":1,"results":[{"name":"x"}]})"});
  ASSERT_TRUE(session->GetCollectionRaw("api/bom", &raw).ok());
  EXPECT_EQ(raw.Count, 1);
  EXPECT_EQ(raw.Results, R"([{"name":"x"}])");
}

// The collection decoder alone: bodies as they come, with and without a
// byte-order mark, and the mark where the JSON reader does not take it.
TEST(CollectionReply, ByteOrderMarkAndMemberScan) {
  struct Case {
    std::string body;
    std::string want_error;  // "" for success
    int64_t count;
    std::string raw;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // One mark at the very start is skipped, but offsets in errors still count its three bytes: with
  // two marks the second one is at byte 3. After a space the mark is not at the start and is an
  // error at byte 1. An empty object and null both count as an empty collection, and the list may
  // be an object, as in the third case.
  const Case cases[] = {
      {R"({"count":2,"results":[1,2]})", "", 2, "[1,2]"},
      {bom + R"({"count":2,"results":[1,2]})", "", 2, "[1,2]"},
      {bom + R"(  {"results" : {"a":1}, "count":1})", "", 1, R"({"a":1})"},
      {bom + "{}", "", 0, ""},
      {bom + "null", "", 0, ""},
      {bom + "[1]", "collection reply is not a JSON object", 0, ""},
      {" " + bom + "{}", "invalid JSON in reply body at byte 1", 0, ""},
      {bom + bom + "{}", "invalid JSON in reply body at byte 3", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The outputs start with leftovers on purpose. The cases want 0 and an empty text where
    // nothing was found or decoding failed, so the decoder has to reset them and not just fill
    // them on success.
    int64_t count = -1;
    std::optional<json> results;
    std::string raw = "left over";
    const Error e = kuv::sdk::session_internal::DecodeCollection(
        c.body, KuvError{std::nullopt, "GET", "https://h/api/pool", 200, std::nullopt}, &count, &results, &raw);
    EXPECT_EQ(e.text(), c.want_error);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(raw, c.raw);
    if (!c.raw.empty()) EXPECT_EQ(results, json::parse(c.raw));
  }
}

TEST_F(Session, GetObjectByName) {
  auto session = LoggedIn();
  api_->AddObject("pool", {{"name", "one"}});
  api_->AddObject("pool", {{"name", "dup"}});
  api_->AddObject("pool", {{"name", "dup"}});
  // Each of these characters needs escaping: a bare & would start another query parameter and cut
  // the name short. The accented letter is two bytes in UTF-8 and becomes %C3%A9.
  const std::string odd = "a b&c=d/é";
  api_->AddObject("pool", {{"name", odd}});

  json found;
  ASSERT_TRUE(session->GetObjectByName("pool", "one", JsonResult(&found)).ok());
  EXPECT_EQ(found.value("uuid", ""), "pool-1");

  struct Row {
    std::string name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"x", "No object of type pool with name xis found"},
      {"dup", "More than one object of type pool with name dupis found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A value set beforehand shows that a failed lookup does not run the result function.
    json untouched = "before";
    Error e = session->GetObjectByName("pool", row.name, JsonResult(&untouched));
    EXPECT_EQ(e.text(), row.want);
    EXPECT_EQ(e.kuv(), nullptr);  // a plain error
    EXPECT_EQ(untouched, "before");
  }

  // The name is percent-encoded as a query value.
  api_->ClearRequests();
  ASSERT_TRUE(session->GetObjectByName("pool", odd, JsonResult(&found)).ok());
  EXPECT_EQ(found.value("name", ""), odd);
  EXPECT_EQ(api_->Requests().at(0).target, "/api/pool?name=a%20b%26c%3Dd%2F%C3%A9");

  // The options' own checks, before any request.
  api_->ClearRequests();
  EXPECT_EQ(session->GetObject("pool", {kuv::sdk::SetName("one")}).text(), "reference to result provided");
  EXPECT_EQ(session->GetObject("pool", {kuv::sdk::SetResult(JsonResult(&found))}).text(), "Name not specified");
  // The option's own error is returned at once. No result is given in that call either, yet the
  // text is the option's and not the one for a missing result.
  const ApiOption refuse = [](kuv::sdk::ApiOptions&) { return Error::Plain("refused"); };
  EXPECT_EQ(session->GetObject("pool", {refuse, kuv::sdk::SetName("one")}).text(), "refused");
  EXPECT_TRUE(api_->Requests().empty());

  // A count of 1 with no object in the list is an error, not a crash.
  for (const char* body : {R"({"count":1,"results":[]})", R"({"count":1})", R"({"count":1,"results":{}})"}) {
    SCOPED_TRACE(body);
    api_->Script({.path = "api/pool", .body = body});
    EXPECT_FALSE(session->GetObjectByName("pool", "one", JsonResult(&found)).ok());
  }
}

TEST_F(Session, ControllerVersion) {
  auto session = LoggedIn();
  api_->ClearRequests();
  std::string version;
  ASSERT_TRUE(session->GetControllerVersion(&version).ok());
  EXPECT_EQ(version, "17.2.8");
  // The double slash is part of the expected target: the path starts with a slash and is appended
  // to a prefix that already ends with one.
  EXPECT_EQ(api_->Requests().at(0).target, "//api/initial-data");

  // The wrong shapes in turn: no member, a text instead of the inner object, a number instead of a
  // text, and a list at the top. They share one error text, and the caller's string is left as it
  // was.
  for (const char* body : {R"({})", R"({"version":"17"})", R"({"version":{"Version":17}})", R"([1])"}) {
    SCOPED_TRACE(body);
    api_->Script({.path = "api/initial-data", .body = body});
    version = "unchanged";
    EXPECT_EQ(session->GetControllerVersion(&version).text(),
              "controller version reply has no text member \"version\".\"Version\"");
    EXPECT_EQ(version, "unchanged");
  }
}

TEST_F(Session, SessionExpiryIsRepeatedFourTimesOnItsSchedule) {
  auto session = LoggedIn();
  api_->ClearRequests();
  api_->Script({.path = "api/pool/p1", .times = 100, .status = 419, .body = R"({"detail":"expired"})"});
  Error e = session->Get("api/pool/p1", nullptr);
  EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool/p1") +
                          ": error: tried 3 times and failed");
  ASSERT_NE(e.kuv(), nullptr);
  EXPECT_EQ(e.kuv()->httpStatusCode, 0);

  const auto requests = api_->Requests();
  // The first send and three repeats make four; the number in the error text counts the repeats.
  // The final error has status 0, so a caller cannot read 419 from it.
  ASSERT_EQ(requests.size(), 4u);  // no login in between
  for (const auto& r : requests) EXPECT_EQ(r.target, "/api/pool/p1");
  // Waits before the first, second and third repeat. They are checked as lower bounds only, since
  // a busy machine may well make the gaps longer.
  const std::chrono::milliseconds at_least[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(1000)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(requests[i + 1].received - requests[i].received, at_least[i]) << "gap " << i;
  }

  // An expiry that passes: the repeat's reply is the outcome.
  api_->Script({.path = "api/pool", .times = 2, .status = 419});
  json list;
  EXPECT_TRUE(session->Get("api/pool", JsonResult(&list)).ok());
  EXPECT_EQ(list.value("count", -1), 0);
}

TEST_F(Session, LostLoginLogsInAgainWithAFreshToken) {
  auto session = LoggedIn({"T1", "T2"});
  api_->ExpireSessions();
  api_->ClearRequests();

  json list;
  ASSERT_TRUE(session->Get("api/pool", JsonResult(&list)).ok());
  EXPECT_EQ(token_calls_, 2);
  // The whole recovery in order: the refused request, the two steps of a login, then the same
  // request again. The caller sees just the success.
  EXPECT_THAT(Sent(), ElementsAre("GET /api/pool", "GET /", "POST /login", "GET /api/pool"));
  const auto requests = api_->Requests();
  // The callback is asked again rather than its first token being kept, so tokens that are valid
  // for a short time or for one login work.
  EXPECT_EQ(requests[2].body, R"({"token":"T2","username":"admin"})");
  EXPECT_NE(requests[3].cookies.at("sessionid"), requests[0].cookies.at("sessionid"));
  EXPECT_EQ(requests[3].Header("x-csrftoken"), requests[3].cookies.at("csrftoken"));
}

TEST_F(Session, UnauthorizedWithoutALoginToRepeat) {
  {
    SCOPED_TRACE("401 on login");
    auto [session, err] = NewKuvSession(api_->host(), "admin",
                                        {kuv::sdk::SetCaFile(api_->ca_file()), kuv::sdk::SetPassword("wrong")});
    EXPECT_EQ(err.text(), "Encountered an error on POST request to URL " + Url("login") +
                              ": HTTP code: 401; error from Kuv: map[detail:Invalid username/password.]");
    ASSERT_NE(err.kuv(), nullptr);
    EXPECT_EQ(err.kuv()->httpStatusCode, 401);
    EXPECT_THAT(Sent(), ElementsAre("GET /", "POST /login"));

    // No session id yet: a 401 is returned as it is.
    api_->ClearRequests();
    // A failed login still leaves a usable session object, here with the CSRF cookie but no
    // session id. Without an id there is no login to renew, so the 401 goes to the caller after a
    // single request.
    Error e = session->Get("api/pool", nullptr);
    ASSERT_NE(e.kuv(), nullptr);
    EXPECT_EQ(e.kuv()->httpStatusCode, 401);
    EXPECT_THAT(Sent(), ElementsAre("GET /api/pool"));
  }
  {
    SCOPED_TRACE("401 on the login's own GET while a session id is held");
    auto session = LoggedIn();
    api_->ExpireSessions();
    api_->Script({.path = "", .status = 401, .body = R"({"detail":"no"})"});
    api_->ClearRequests();
    EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
    EXPECT_THAT(Sent(), ElementsAre("GET /api/pool", "GET /", "POST /login", "GET /api/pool"));
  }
  {
    SCOPED_TRACE("a failing login again is returned");
    auto session = LoggedIn();
    api_->ExpireSessions();
    api_->Script({.path = "login", .status = 401, .body = R"({"detail":"Invalid username/password."})"});
    api_->ClearRequests();
    Error e = session->Get("api/pool", nullptr);
    ASSERT_NE(e.kuv(), nullptr);
    // The error is that of the login, not of the request that caused it, and the request is not
    // sent again. Callers must not expect the URL they asked for in the error.
    EXPECT_EQ(e.kuv()->url, Url("login"));
    EXPECT_EQ(e.kuv()->httpStatusCode, 401);
    EXPECT_THAT(Sent(), ElementsAre("GET /api/pool", "GET /", "POST /login"));
  }
}

TEST_F(Session, UnauthorizedEveryTimeLogsInBeforeEachRepeatUntilTheRetriesRunOut) {
  auto session = LoggedIn();
  // More refusals than the session can use up, so it is the limit on repeats that ends the call.
  api_->Script({.path = "api/pool", .times = 100, .status = 401, .body = R"({"detail":"no"})"});
  api_->ClearRequests();
  Error e = session->Get("api/pool", nullptr);
  EXPECT_EQ(e.text(), "Encountered an error on GET request to URL " + Url("api/pool") +
                          ": error: tried 3 times and failed");
  ASSERT_NE(e.kuv(), nullptr);
  EXPECT_EQ(e.kuv()->httpStatusCode, 0);
  // Four sends, each answered 401 and followed by a login; the fifth turn
  // sends nothing.
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    for (const char* r : {"GET /api/pool", "GET /", "POST /login"}) want.push_back(r);
  }
  EXPECT_EQ(Sent(), want);
  // One call for the login in LoggedIn() and one for each of the four renewed logins. The last of
  // these is done although no further request follows it.
  EXPECT_EQ(token_calls_, 1 + 4);
}

TEST_F(Session, AnEmptySessionCookieClearsTheSessionId) {
  auto session = LoggedIn();
  api_->Script({.path = "api/pool",
                .body = R"({"count":0,"results":[]})",
                .headers = {{"Set-Cookie", "sessionid=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/"}}});
  // The quoted empty value of the cookie counts as empty, so this reply, itself a success, ends
  // the login on the client's side.
  ASSERT_TRUE(session->Get("api/pool", nullptr).ok());
  api_->ClearRequests();

  Error e = session->Get("api/pool", nullptr);
  ASSERT_NE(e.kuv(), nullptr);
  EXPECT_EQ(e.kuv()->httpStatusCode, 401);  // and no new login
  const auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cookies.count("sessionid"), 0u);
  // With the session id gone, the header holds the CSRF cookie alone, without a trailing
  // separator.
  EXPECT_EQ(requests[0].Header("cookie"), "csrftoken=" + requests[0].cookies.at("csrftoken"));
}

TEST_F(Session, TransportFailures) {
  {
    SCOPED_TRACE("nothing listens");
    // Must stay in scope until the session has tried to connect, as it holds the port.
    ClosedPort closed;
    auto [session, err] = NewKuvSession("127.0.0.1:" + std::to_string(closed.port()), "admin", {});
    // The GET of the root comes first and meets the same refusal, yet the error is that of the
    // POST: a failed GET does not end the login.
    EXPECT_THAT(err.text(), StartsWith("Encountered an error on POST request to URL https://127.0.0.1:" +
                                       std::to_string(closed.port()) + "/login: error: sending the request failed: "));
    ASSERT_NE(err.kuv(), nullptr);
    EXPECT_EQ(err.kuv()->httpStatusCode, 0);
  }
  {
    SCOPED_TRACE("certificate not trusted");
    auto [session, err] = NewKuvSession(api_->host(), "admin", {kuv::sdk::SetPassword(kPassword)});
    EXPECT_THAT(err.text(), StartsWith("Encountered an error on POST request to URL " + Url("login") +
                                       ": error: sending the request failed: "));
    EXPECT_TRUE(api_->Requests().empty());
  }
  {
    SCOPED_TRACE("certificate not checked");
    LogCapture log;
    auto [session, err] =
        NewKuvSession(api_->host(), "admin", {kuv::sdk::SetPassword(kPassword), kuv::sdk::SetInsecure});
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Strict certificate verification is *DISABLED*"));
  }
  {
    SCOPED_TRACE("no reply within the time-out");
    // The time-out holds for the login and the request after it too: long
    // enough for a request on a busy machine, well below the delay.
    auto session = LoggedIn({"T"}, {kuv::sdk::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(2))});
    // The delay of 6 seconds is longer than both time-outs, so the client gives up first whichever
    // of the two applies.
    api_->Script({.path = "api/slow", .body = "{}", .delay = std::chrono::seconds(6)});
    Error e = session->Get("api/slow", nullptr);
    EXPECT_THAT(e.text(), StartsWith("Encountered an error on GET request to URL " + Url("api/slow") +
                                     ": error: sending the request failed: "));
    // The session goes on with a new connection.
    EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
  }
}

TEST_F(Session, ALateReplyToAClientThatGaveUpIsHarmless) {
  // The session's time-out holds for the request that follows too: long
  // enough for a request on a busy machine, well below the late reply's
  // delay.
  auto session = LoggedIn({"T"}, {kuv::sdk::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(2))});
  constexpr auto kDelay = std::chrono::seconds(6);
  api_->Script({.path = "api/slow", .body = "{}", .delay = kDelay});
  const int written = api_->RepliesWritten();
  Error e = session->Get("api/slow", nullptr);
  EXPECT_THAT(e.text(), StartsWith("Encountered an error on GET request to URL " + Url("api/slow") +
                                   ": error: sending the request failed: "));
  // The stand-in writes its reply into the closed connection meanwhile; the
  // process lives on.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return api_->RepliesWritten() > written; }));
  EXPECT_TRUE(session->Get("api/pool", nullptr).ok());
}

// Sets or removes environment variables and restores them when it goes.
// Only while no other thread runs: setenv is not thread-safe.
class ScopedEnv {
 public:
  // The old value is copied into a string before Set() runs, because the pointer from getenv() may
  // become invalid when the variable is changed. An absent variable is stored as nullopt and so is
  // told apart from an empty one.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    // Backwards, so that a name listed twice ends with its first value. If A is 1 and the list
    // sets it to 2 and then 3, the saved values are 1 and 2; restoring 2 and then 1 leaves 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }
  // Not copyable, because a copy would restore the variables a second time when it goes.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment names a proxy on which nothing listens, for every https
// URL, loopback included.
class SessionWithDeadProxy : public Session {
 protected:
  void SetUp() override {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_.port());
    // Both spellings are set, and the exceptions are removed: a NO_PROXY that names loopback would
    // let the test pass even if the session did use the proxy.
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"ALL_PROXY", proxy}, {"all_proxy", proxy},
        {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
    Session::SetUp();  // the stand-in's threads start after the environment is set
  }
  void TearDown() override {
    api_.reset();
    env_.reset();
  }

  // Holds the proxy's port for the whole test, so no other program can start to answer on it.
  ClosedPort dead_;
  std::optional<ScopedEnv> env_;
};

TEST_F(SessionWithDeadProxy, TheSessionIgnoresIt) {
  auto session = LoggedIn();
  json list;
  // Through the proxy each connection would be refused, so this success means that the session
  // connects directly.
  EXPECT_TRUE(session->Get("api/pool", JsonResult(&list)).ok());
  EXPECT_THAT(Sent(), ElementsAre("GET /", "POST /login", "GET /api/pool"));
}

TEST_F(Session, RequestsThatCannotBeBuiltOrEncoded) {
  {
    SCOPED_TRACE("a header value with a line break");
    auto [session, err] = NewKuvSession(
        api_->host(), "admin",
        {kuv::sdk::SetCaFile(api_->ca_file()), kuv::sdk::SetPassword(kPassword), kuv::sdk::SetTenant("*\r\nX-Evil: 1")});
    // A line break would end the header and let the rest of the value pass as a header of its own.
    // The error names the header but does not repeat the value. The check comes before anything is
    // sent, as the empty record shows.
    EXPECT_EQ(err.text(), "Encountered an error on POST request to URL " + Url("login") +
                              ": error: building the request failed: header value holds a line break or NUL: "
                              "X-Kuv-Tenant");
    EXPECT_TRUE(api_->Requests().empty());
  }
  auto session = LoggedIn();
  api_->ClearRequests();
  {
    SCOPED_TRACE("a path that makes no URL");
    // A space cannot stand in a URL. The path is not escaped on the caller's behalf, so names and
    // ids have to be encoded before they become part of it.
    Error e = session->Get("api/po ol", nullptr);
    EXPECT_THAT(e.text(), HasSubstr(": error: building the request failed: "));
  }
  {
    SCOPED_TRACE("a body that is not UTF-8");
    Error e = session->Post("api/pool", JsonPayload({{"name", "\xff\xfe"}}), nullptr);
    EXPECT_EQ(e.text(), "Encountered an error on POST request to URL " + Url("api/pool") +
                            ": error: cannot encode the body as JSON: text that is not UTF-8");
  }
  {
    struct Row {
      const char* name;
      json body;
    };
    // nlohmann::json writes NaN and infinity as null without an error, so a value would be lost
    // silently. The rows place such numbers in a member, in a list and three objects deep, which
    // requires the search to go through the whole body.
    const std::vector<Row> rows = {
        {"NaN", {{"ratio", std::nan("")}}},
        {"infinity in a list", {{"weights", {1.0, std::numeric_limits<double>::infinity()}}}},
        {"-infinity deep down", {{"a", {{"b", {{"c", -std::numeric_limits<double>::infinity()}}}}}}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Error e = session->Post("api/pool", JsonPayload(row.body), nullptr);
      EXPECT_EQ(e.text(), "Encountered an error on POST request to URL " + Url("api/pool") +
                              ": error: cannot encode the body as JSON: NaN and infinity have no JSON form");
      ASSERT_NE(e.kuv(), nullptr);
      EXPECT_EQ(e.kuv()->httpStatusCode, 0);
    }
  }
  {
    SCOPED_TRACE("a payload that refuses");
    // A payload is a function that may fail with a status. Its message goes into the error after
    // the verb and the URL, and the request is not sent.
    const kuv::sdk::Payload refusing = [](std::string*, std::string*) { return absl::InvalidArgumentError("nope"); };
    EXPECT_EQ(session->Put("api/pool/x", refusing, nullptr).text(),
              "Encountered an error on PUT request to URL " + Url("api/pool/x") + ": error: nope");
  }
  // Covers the blocks since the record was cleared: a request that cannot be built or encoded must
  // leave no trace on the server.
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(Session, AnOptionThatRefusesEndsTheConstruction) {
  const SessionOption refuse = [](KuvSession&) { return Error::Plain("no such option"); };
  auto [session, err] = NewKuvSession(api_->host(), "admin", {kuv::sdk::SetCaFile(api_->ca_file()), refuse});
  EXPECT_EQ(err.text(), "no such option");
  // The caller gets a session object along with the error, so a non-null pointer is no sign of
  // success. No login was tried.
  EXPECT_NE(session, nullptr);
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(Session, SharedByThreads) {
  auto session = LoggedIn();
  std::atomic<int> failures{0};
  {
    // std::jthread joins when it is destroyed, so the inner block ends only after the threads are
    // done, and the counters are final when they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          if (!session->Get("api/pool", nullptr).ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // Four threads with 15 requests make 60, and the two of the login were not cleared. A repeated
  // or lost request, or a second login, would change the sum.
  EXPECT_EQ(api_->Requests().size(), 2u + 60u);
}

TEST_F(Session, RequestsOfSeveralThreadsRunAtTheSameTime) {
  auto session = LoggedIn();
  constexpr int kThreads = 3;
  for (int t = 0; t < kThreads; ++t) {
    api_->Script({.path = "api/pool/slow-" + std::to_string(t),
                  .body = R"({"uuid":"slow-)" + std::to_string(t) + R"("})",
                  .delay = std::chrono::milliseconds(1000)});
  }
  api_->ClearRequests();
  // Sized before the threads start. Each thread writes to its own element, so no lock is needed;
  // growing the vector meanwhile would break that.
  std::vector<std::string> bodies(kThreads);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by copy because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them.
      threads.emplace_back([&, t] {
        if (!session->GetRaw("api/pool/slow-" + std::to_string(t), &bodies[t]).ok()) ++failures;
        if (!session->Get("api/pool", nullptr).ok()) ++failures;
      });
    }
  }
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bodies[t], R"({"uuid":"slow-)" + std::to_string(t) + R"("})");
  // Every slow request was on its way before any of them was answered,
  // each on a connection of its own.
  const auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u * kThreads);
  std::set<int> connections;
  // A thread sends its quick request only after its slow one has been answered. Three slow ones at
  // the head of the record thus mean that none of them waited for another's reply.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_THAT(requests[i].Path(), StartsWith("api/pool/slow-")) << i;
    connections.insert(requests[i].connection);
  }
  EXPECT_EQ(connections.size(), static_cast<size_t>(kThreads));
}

TEST_F(Session, ARejectedSessionIsLoggedInOnceForAllItsRequests) {
  // Three tokens, although two should do: if a second thread also logged in again, it would take
  // the third and the count below would be 3.
  auto session = LoggedIn({"T1", "T2", "T"});
  constexpr int kThreads = 4;
  // Each of the first requests is refused, slowly enough that all are on
  // their way before the first refusal arrives.
  api_->Script({.path = "api/pool", .times = kThreads, .status = 401, .body = R"({"detail":"expired"})",
                .delay = std::chrono::milliseconds(500)});
  api_->ClearRequests();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (!session->Get("api/pool", nullptr).ok()) ++failures;
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(token_calls_, 2);
  int logins = 0;
  for (const auto& r : api_->Requests()) logins += r.Path() == "login";
  EXPECT_EQ(logins, 1);
  // Four refused requests, four repeats and the two steps of the one login make 10. Threads that
  // find the session already renewed repeat their request with the new login instead of starting
  // another.
  EXPECT_EQ(api_->Requests().size(), 2u * kThreads + 2u);  // each request twice, one GET of the root and one login
}

TEST_F(Session, NoSecretReachesTheLog) {
  // The short tokens of the fixture would not do here: a single T occurs in ordinary log text, and
  // the search for it would always fail the test.
  api_->AllowToken("T-secret-token-1");
  api_->AllowToken("T-secret-token-2");
  // The request and reply dumps are verbose lines.
  const int verbosity = FLAGS_v;
  FLAGS_v = 1;
  struct Restore {
    int v;
    // Runs when the test is left in whatever way, so a failed ASSERT does not leave the dumps
    // switched on for the tests that follow.
    ~Restore() { FLAGS_v = v; }
  } restore{verbosity};
  LogCapture log;
  auto session = LoggedIn({"T-secret-token-1", "T-secret-token-2"});
  api_->ExpireSessions();  // the Post below logs in again, with the second token
  // One secret at the top and one inside a nested object, so that masking has to look below the
  // first level.
  const json body = {{"name", "p"}, {"password", "body-pw-123"}, {"nested", {{"verification_token", "hook-secret-xyz"}}}};
  ASSERT_TRUE(session->Post("api/pool", JsonPayload(body), nullptr).ok());
  api_->Script({.path = "api/pool", .status = 400, .body = R"({"detail":"bad","password":"server-pw-456"})"});
  Error e = session->Get("api/pool", nullptr);
  // The secret of an error reply is masked in the error itself, not just in the log, because
  // callers may print or pass on that text.
  EXPECT_EQ(e.kuv()->Message, "map[detail:bad password:****]");
  // The sessions so far used tokens. A login by password puts the password through the same dumps,
  // so it belongs in the list of secrets below.
  auto [by_password, err] = NewKuvSession(api_->host(), "admin",
                                          {kuv::sdk::SetCaFile(api_->ca_file()), kuv::sdk::SetPassword(kPassword)});
  ASSERT_TRUE(err.ok());

  std::vector<std::string> secrets = {"T-secret-token-1", "T-secret-token-2", "body-pw-123", "hook-secret-xyz",
                                      "server-pw-456", kPassword};
  for (const auto& s : api_->IssuedSecrets()) secrets.push_back(s);
  std::string all;
  for (const auto& line : log.Lines()) all += line.text + "\n";
  for (const auto& s : secrets) EXPECT_THAT(all, Not(HasSubstr(s))) << s;

  // What the log does show.
  EXPECT_THAT(all, HasSubstr("X-CSRFToken: ****"));
  // The names stay readable and the values are masked. These lines also show that the dumps were
  // really captured, without which the search for secrets above would prove nothing.
  EXPECT_THAT(all, HasSubstr("Cookie: csrftoken=****; sessionid=****"));
  EXPECT_THAT(all, HasSubstr(R"({"token":"****","username":"admin"})"));
  EXPECT_THAT(all, HasSubstr(R"({"name":"p","nested":{"verification_token":"****"},"password":"****"})"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Set the csrf token to ****"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "cookie: csrftoken"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "cookie: sessionid"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Response code: 201"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "response: <nil>"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Error: 400 Bad Request"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Error resp: map[detail:bad password:****]"));
}

TEST_F(Session, RequestDumpsAreVerboseOnly) {
  LogCapture log;
  auto session = LoggedIn({"T"});
  ASSERT_NE(session, nullptr);
  // Shows that two requests were sent and could have been dumped. The test counts on the normal
  // log level, which is why the tests that raise it must restore it.
  EXPECT_THAT(Sent(), ElementsAre("GET /", "POST /login"));
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("HTTP/1.1"))) << line.text;
    EXPECT_THAT(line.text, Not(HasSubstr("Response code:"))) << line.text;
  }
}

TEST(KuvErrorText, ThreeForms) {
  struct Row {
    const char* name;
    KuvError error;
    std::string want;
  };
  // The fields are message, verb, URL, status and underlying error, and the most telling one wins:
  // in the first row the underlying error displaces both the message and the status 419. The %v in
  // the last URL must come out unchanged, so the URL may not be used as a format string.
  const std::vector<Row> rows = {
      {"underlying error", {"ignored", "GET", "https://h/api/x", 419, "tried 3 times and failed"},
       "Encountered an error on GET request to URL https://h/api/x: error: tried 3 times and failed"},
      {"server message", {"map[detail:Not found.]", "DELETE", "https://h/api/x/1", 404, std::nullopt},
       "Encountered an error on DELETE request to URL https://h/api/x/1: HTTP code: 404; error from Kuv: "
       "map[detail:Not found.]"},
      {"status alone", {std::nullopt, "PUT", "https://h/a%vb", 502, std::nullopt},
       "Encountered an error on PUT request to URL https://h/a%vb: HTTP code: 502."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.Text(), row.want);
    EXPECT_EQ(Error::Kuv(row.error).text(), row.want);
  }
  EXPECT_EQ(Error().text(), "");
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error::Plain("x").text(), "x");
}

TEST(ValueText, DefaultTextForm) {
  struct Row {
    const char* json;
    const char* want;
  };
  // Objects print as map[name:value ...] and lists as [a b], with single spaces and no quotes, so
  // a text with a space cannot be told from two elements. Numbers switch to the exponent form from
  // 1000000 upwards and below 0.0001, in these rows: 100000 stays plain and 1000000 becomes 1e+06.
  // The digits are the fewest that give the same 64-bit value, so 2^53 + 1 prints as its even
  // neighbour ending in 992.
  const std::vector<Row> rows = {
      {"null", "<nil>"},
      {R"({"detail":"Not found."})", "map[detail:Not found.]"},
      {R"({"a":{"b":[]},"c":false,"d":null})", "map[a:map[b:[]] c:false d:<nil>]"},
      {R"([1,"two words",true,{}])", "[1 two words true map[]]"},
      {R"("")", ""},
      {"0", "0"},
      {"-2", "-2"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"100000", "100000"},
      {"123456.7", "123456.7"},
      {"1000000", "1e+06"},
      {"123456789", "1.23456789e+08"},
      {"-2500000", "-2.5e+06"},
      {"1e21", "1e+21"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000012345", "1.2345e-05"},
      // Read as a 64-bit floating-point value: the odd integer is not kept.
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551615", "1.8446744073709552e+19"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(kuv::sdk::session_internal::ValueText(json::parse(row.json)), row.want);
  }
}

}  // namespace
