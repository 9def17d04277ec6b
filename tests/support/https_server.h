// The TLS and HTTP/1.1 pieces of the stand-in HTTPS servers of the tests
// (HttpsStub, RestStandin): a listener on 127.0.0.1 on a free port with a
// test authority and a server certificate it signed, and one TLS connection
// that reads requests and writes replies.
//
// TlsListener is used by one accepting thread; each TlsConnection by the
// thread that serves it. Starting a listener makes the process ignore
// SIGPIPE, so that a reply to a client that has gone fails as a write.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::testing {

// One parsed request.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  bool close = false;  // the client asked to close the connection after the reply

  // The value of the first header of that (lower-case) name; "" without one.
  std::string Header(std::string_view name) const;
};

class TlsListener {
 public:
  // Makes a test authority and a server certificate for "localhost" and
  // 127.0.0.1 signed by it (the authority's PEM in a temp dir: ca_file()),
  // and listens on 127.0.0.1 on a free port. Null with *error set on failure.
  static std::unique_ptr<TlsListener> Start(std::string* error);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // A connected socket, or -1 when none arrived within wait.
  int Accept(std::chrono::milliseconds wait);
  // The TLS server context every connection of this listener uses.
  void* ssl_ctx() const;

 private:
  struct Pki;
  TlsListener();

  std::unique_ptr<Pki> pki_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string ca_file_;
};

class TlsConnection {
 public:
  // Takes over fd (closed by the destructor). Every blocking read or write
  // gives up after io_timeout.
  TlsConnection(const TlsListener& listener, int fd, std::chrono::milliseconds io_timeout);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The TLS handshake; false when it failed (e.g. the client refused the
  // certificate).
  bool Handshake();
  // The next request on the connection. False at the end of the connection,
  // on a broken request, on a stop request, or when the client stayed
  // silent for idle (zero: io_timeout).
  bool ReadRequest(HttpRequest* request, std::stop_token stop = {},
                   std::chrono::milliseconds idle = std::chrono::milliseconds(0));
  bool Write(std::string_view bytes);

 private:
  bool WaitReadable(std::stop_token stop, std::chrono::milliseconds limit);

  void* ssl_ = nullptr;
  bool established_ = false;
  bool broken_ = false;  // a read or write failed: the connection is unusable
  int fd_ = -1;
  std::chrono::milliseconds io_timeout_;
  std::string buffer_;  // read but not yet consumed (the next keep-alive request)
};

// The reason phrase of a status ("Not Found").
const char* ReasonPhrase(int status);

// A whole HTTP/1.1 reply: status line, the given headers, Content-Length
// (not for 204 and 304), "Connection: close" when close is set, the body.
std::string HttpReplyText(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, bool close);

}  // namespace kuv::testing
