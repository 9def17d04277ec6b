#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>

#include "tests/support/servers.h"

namespace kuv::testing {

struct TlsListener::Pki {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Pki() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
  }
};

namespace {

// A certificate for subject_cn with its extensions, signed by issuer_key
// (issuer null: self-signed). Null on failure.
X509* MakeCertificate(EVP_PKEY* key, const char* subject_cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  bool ok = true;
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  if (!ok || X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::string();
}

TlsListener::TlsListener() : pki_(std::make_unique<Pki>()) {}

std::unique_ptr<TlsListener> TlsListener::Start(std::string* error) {
  // A client that gave up on a reply closes its end; writing the late reply
  // (or the TLS close alert) must fail with EPIPE, not end the test process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  std::unique_ptr<TlsListener> l(new TlsListener());
  Pki& p = *l->pki_;
  p.ca_key = EVP_EC_gen("P-256");
  p.key = EVP_EC_gen("P-256");
  if (p.ca_key == nullptr || p.key == nullptr) {
    *error = "cannot generate key";
    return nullptr;
  }
  p.ca_cert = MakeCertificate(p.ca_key, "kuv test authority", nullptr, p.ca_key, 1,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  if (p.ca_cert == nullptr) {
    *error = "cannot make certificate";
    return nullptr;
  }
  p.cert = MakeCertificate(p.key, "localhost", p.ca_cert, p.ca_key, 2,
                           {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            {NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_authority_key_identifier, "keyid"}});
  if (p.cert == nullptr) {
    *error = "cannot make certificate";
    return nullptr;
  }

  l->dir_ = MakeTestDir("kuv-https-", error);
  if (l->dir_.empty()) return nullptr;
  l->ca_file_ = l->dir_ + "/ca.pem";
  FILE* f = std::fopen(l->ca_file_.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, p.ca_cert) != 1) {
    if (f != nullptr) std::fclose(f);
    *error = "cannot write certificate";
    return nullptr;
  }
  std::fclose(f);

  p.ctx = SSL_CTX_new(TLS_server_method());
  if (p.ctx == nullptr || SSL_CTX_use_certificate(p.ctx, p.cert) != 1 ||
      SSL_CTX_use_PrivateKey(p.ctx, p.key) != 1) {
    *error = "cannot set up TLS";
    return nullptr;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = "cannot listen on 127.0.0.1";
    return nullptr;
  }
  l->port_ = ntohs(addr.sin_port);
  return l;
}

TlsListener::~TlsListener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  RemoveTestDir(dir_);
}

void* TlsListener::ssl_ctx() const { return pki_->ctx; }

int TlsListener::Accept(std::chrono::milliseconds wait) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // A reply goes out in several TLS records; without this each exchange on
  // a kept-alive connection waits out the peer's delayed acknowledgement,
  // which no real service adds.
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

TlsConnection::TlsConnection(const TlsListener& listener, int fd, std::chrono::milliseconds io_timeout)
    : fd_(fd), io_timeout_(io_timeout) {
  timeval tv{static_cast<time_t>(io_timeout.count() / 1000), static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a silent client cannot hold the server
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(listener.ssl_ctx()));
  if (ssl != nullptr) SSL_set_fd(ssl, fd);
  ssl_ = ssl;
}

TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) {
    // After a failed read or write the peer is gone: no close alert.
    if (established_ && !broken_) SSL_shutdown(static_cast<SSL*>(ssl_));
    SSL_free(static_cast<SSL*>(ssl_));
  }
  if (fd_ >= 0) ::close(fd_);
}

bool TlsConnection::Handshake() {
  established_ = ssl_ != nullptr && SSL_accept(static_cast<SSL*>(ssl_)) == 1;
  return established_;
}

bool TlsConnection::WaitReadable(std::stop_token stop, std::chrono::milliseconds limit) {
  if (SSL_pending(static_cast<SSL*>(ssl_)) > 0) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return true;  // wake every 100 ms to see a stop
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  return false;
}

bool TlsConnection::ReadRequest(HttpRequest* request, std::stop_token stop, std::chrono::milliseconds idle) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (ssl == nullptr) return false;
  if (idle.count() == 0) idle = io_timeout_;
  size_t header_end = std::string::npos;
  size_t need = 0;
  char buf[4096];
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = buffer_.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = Lower(buffer_.substr(0, header_end));
        size_t cl = head.find("\r\ncontent-length:");
        need = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
    if (header_end != std::string::npos && buffer_.size() >= header_end + 4 + need) break;
    // Before the first byte of a request the client may idle; inside one
    // it must keep sending.
    if (!WaitReadable(stop, buffer_.empty() ? idle : io_timeout_)) return false;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }

  *request = HttpRequest();
  std::string head = buffer_.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) return false;
  request->method = first.substr(0, sp1);
  request->target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request->headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    pos = e + 2;
  }
  request->body = buffer_.substr(header_end + 4, need);
  request->close = Lower(request->Header("connection")) == "close";
  buffer_.erase(0, header_end + 4 + need);
  return true;
}

bool TlsConnection::Write(std::string_view bytes) {
  if (ssl_ == nullptr || broken_) return false;
  if (SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
      static_cast<int>(bytes.size())) {
    return true;
  }
  broken_ = true;
  return false;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 419:
      return "Session Expired";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string HttpReplyText(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (status != 204 && status != 304) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (status != 204 && status != 304) out.append(body);
  return out;
}

}  // namespace kuv::testing
