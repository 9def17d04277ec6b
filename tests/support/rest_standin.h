// RestStandin: a stand-in for the controller's REST API over HTTPS on
// 127.0.0.1, on a free port, with a test authority (ca_file()) that signed its
// certificate for "localhost" and 127.0.0.1. It behaves as the controller
// does towards a REST client:
// - GET of the root sets a fresh "csrftoken" cookie;
// - POST "login" needs the X-CSRFToken header equal to a "csrftoken" cookie
//   it issued (403 otherwise) and the credentials {"username", "token" or
//   "password"} it was given (401 with a JSON "detail" otherwise); it then
//   sets a fresh "sessionid" and a fresh "csrftoken";
// - every other request needs a valid "sessionid" cookie (401 otherwise) and,
//   for POST, PUT and DELETE, an X-CSRFToken equal to the "csrftoken" cookie
//   (403 otherwise);
// - "api/initial-data" answers {"version":{"Version":<version>}};
// - POST "api/jobmanager/<job>/" for the jobs "session-job",
//   "auth-token-job", "consistency-check-job" and
//   "secure-channel-cleanup-job" answers 200 {"job":<job>,"status":"done"};
// - POST "api/sslkeyandcertificate/<uuid>/renew" answers 200
//   {"uuid":<uuid>,"renewal":"started"} for a stored certificate, else 404;
// - "api/<word>" lists (count, results, a "next" link when a page size below
//   the count is set, "?name=" filter) and creates (POST: uuid "<word>-<n>",
//   url "https://<host>/api/<word>/<uuid>", 201); "api/<word>/<uuid>" reads,
//   replaces (PUT) and deletes (204); unknown objects answer 404
//   {"detail":"Not found."}.
// Leading slashes of a path do not matter ("//api/x" is "api/x").
// Scripted replies answer chosen requests before any of this. Every request
// is recorded.
//
// One thread accepts and one thread serves each connection (keep-alive);
// all stop when the stand-in is destroyed. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/https_server.h"

namespace kuv::testing {

class RestStandin {
 public:
  struct Options {
    std::string username = "admin";
    std::string password{};           // accepted when not empty
    std::vector<std::string> tokens{};  // each accepted
    std::string version = "17.2.8";
  };

  struct Request {
    int connection = 0;  // which connection it came on, counted from 1
    std::chrono::steady_clock::time_point received;
    std::string method;
    std::string target;  // as sent: "//api/initial-data", "/api/pool?name=x"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::map<std::string, std::string> cookies;  // of every Cookie header
    std::string body;

    // The target without its query and leading slashes: "api/pool".
    std::string Path() const;
    // The value of the first header of that (lower-case) name; "" without one.
    std::string Header(std::string_view name) const;
    int HeaderCount(std::string_view name) const;
  };

  // A reply given instead of the normal handling to the next `times`
  // requests whose Path() is path (every request when path is empty).
  struct Scripted {
    std::string path{};
    int times = 1;
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Set-Cookie", "sessionid=; Path=/"}
    std::chrono::milliseconds delay{0};  // the reply waits this long (a stop ends the wait)
    // When set, these bytes are the whole reply (status line and all), and
    // the connection closes after them: for replies that break off.
    std::optional<std::string> raw{};
  };

  static std::unique_ptr<RestStandin> Start(Options options, std::string* error);
  ~RestStandin();
  RestStandin(const RestStandin&) = delete;
  RestStandin& operator=(const RestStandin&) = delete;

  int port() const { return listener_->port(); }
  // "127.0.0.1:<port>", the host for a client.
  std::string host() const;
  // PEM file of the authority that trusts the stand-in's certificate.
  const std::string& ca_file() const { return listener_->ca_file(); }

  void Script(Scripted reply);
  void AllowToken(std::string token);
  // Every session id issued so far is no longer valid (401).
  void ExpireSessions();
  // Lists answer at most this many results and a "next" link (0: all).
  void SetPageSize(int size);
  // Stores an object under a fresh uuid (and url) as a POST would; returns
  // the uuid.
  std::string AddObject(const std::string& word, nlohmann::json object);
  std::optional<nlohmann::json> Object(const std::string& word, const std::string& uuid) const;

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Replies written so far, counting those whose write failed because the
  // client had gone: a test can wait for a late reply to have been tried.
  int RepliesWritten() const { return replies_written_.load(); }
  // Every "csrftoken" and "sessionid" value handed out so far.
  std::vector<std::string> IssuedSecrets() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> raw{};
  };

  explicit RestStandin(Options options) : options_(std::move(options)) {}
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd, int connection, std::stop_token stop);
  Reply Handle(const Request& request, const std::string& host);
  Reply HandleObjects(const Request& request, const std::string& host, const std::string& path);
  std::string NewSecret();

  std::unique_ptr<TlsListener> listener_;
  const Options options_;

  mutable std::mutex mu_;
  std::set<std::string> tokens_;                                  // guarded by mu_
  std::set<std::string> csrf_tokens_;                             // guarded by mu_
  std::set<std::string> sessions_;                                // guarded by mu_
  std::vector<std::string> issued_;                               // guarded by mu_
  std::deque<Scripted> scripted_;                                 // guarded by mu_
  int page_size_ = 0;                                             // guarded by mu_
  std::map<std::string, std::vector<nlohmann::json>> objects_;    // guarded by mu_
  std::map<std::string, int64_t> next_id_;                        // guarded by mu_
  std::vector<Request> requests_;                                 // guarded by mu_
  int connections_ = 0;                                           // guarded by mu_
  std::atomic<int> replies_written_{0};
  std::list<std::jthread> servers_;                               // guarded by mu_

  std::jthread acceptor_;  // last: stopped and joined first
};

}  // namespace kuv::testing
