#include "tests/support/https_stub.h"

#include <unistd.h>

#include <utility>

namespace kuv::testing {

std::unique_ptr<HttpsStub> HttpsStub::Start(Response response, std::string* error, std::chrono::seconds lifetime) {
  std::unique_ptr<HttpsStub> stub(new HttpsStub());
  stub->response_ = std::move(response);
  stub->listener_ = TlsListener::Start(error);
  if (stub->listener_ == nullptr) return nullptr;
  const auto end = std::chrono::steady_clock::now() + lifetime;
  HttpsStub* self = stub.get();
  stub->thread_ = std::jthread([self, end](std::stop_token stop) { self->Loop(stop, end); });
  return stub;
}

HttpsStub::~HttpsStub() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::string HttpsStub::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpsStub::SetResponse(Response response) {
  std::lock_guard lock(mu_);
  response_ = std::move(response);
}

std::vector<HttpsStub::Request> HttpsStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsStub::Loop(std::stop_token stop, std::chrono::steady_clock::time_point end) {
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    const int fd = listener_->Accept(std::chrono::milliseconds(100));  // wakes every 100 ms to see a stop
    if (fd < 0) continue;
    Serve(fd, stop);
  }
}

void HttpsStub::Serve(int fd, std::stop_token stop) {
  TlsConnection conn(*listener_, fd, std::chrono::seconds(5));
  if (!conn.Handshake()) return;  // e.g. the client refused our certificate
  HttpRequest in;
  if (!conn.ReadRequest(&in, stop)) return;

  Request req;
  req.method = std::move(in.method);
  req.target = std::move(in.target);
  for (auto& [name, value] : in.headers) req.headers[name] = std::move(value);
  req.body = std::move(in.body);
  Response resp;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    resp = response_;
  }
  conn.Write(HttpReplyText(resp.status, {{"Content-Type", resp.content_type}}, resp.body, /*close=*/true));
}

}  // namespace kuv::testing
