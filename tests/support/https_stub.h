// HttpsStub: a small stand-in HTTPS server for tests. It listens on
// 127.0.0.1 on a free port with a certificate made at start (for "localhost"
// and 127.0.0.1; ca_file() names the authority that trusts it), serves one
// connection at a time, records every request and answers each with the
// current canned response, then closes the connection.
//
// Its thread ends when the stub is destroyed or, at the latest, when its
// lifetime runs out, so a test that hangs cannot keep it alive. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"

namespace kuv::testing {

class HttpsStub {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // Starts the stub; null with *error set when it cannot.
  static std::unique_ptr<HttpsStub> Start(Response response, std::string* error,
                                          std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  int port() const { return listener_->port(); }
  // PEM file of the one authority that trusts the stub's certificate.
  const std::string& ca_file() const { return listener_->ca_file(); }
  // "https://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

  void SetResponse(Response response);
  std::vector<Request> Requests() const;

 private:
  HttpsStub() = default;
  void Loop(std::stop_token stop, std::chrono::steady_clock::time_point end);
  void Serve(int fd, std::stop_token stop);

  std::unique_ptr<TlsListener> listener_;

  mutable std::mutex mu_;
  Response response_;              // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_

  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace kuv::testing
