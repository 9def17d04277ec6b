#include "tests/support/https_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace kuv::testing {

struct HttpsStub::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

bool MakeCertificate(EVP_PKEY** key_out, X509** cert_out, std::string* error) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    *error = "cannot generate key";
    return false;
  }
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  bool ok = true;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  if (!ok || X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    *error = "cannot make certificate";
    return false;
  }
  *key_out = key;
  *cert_out = cert;
  return true;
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

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpsStub::HttpsStub() : tls_(std::make_unique<Tls>()) {}

std::unique_ptr<HttpsStub> HttpsStub::Start(Response response, std::string* error, std::chrono::seconds lifetime) {
  std::unique_ptr<HttpsStub> stub(new HttpsStub());
  stub->response_ = std::move(response);
  if (!MakeCertificate(&stub->tls_->key, &stub->tls_->cert, error)) return nullptr;

  char dir_template[] = "/tmp/kuv-https-stub-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    *error = "cannot make temp dir";
    return nullptr;
  }
  stub->dir_ = dir_template;
  stub->ca_file_ = stub->dir_ + "/ca.pem";
  FILE* f = std::fopen(stub->ca_file_.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, stub->tls_->cert) != 1) {
    if (f != nullptr) std::fclose(f);
    *error = "cannot write certificate";
    return nullptr;
  }
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  stub->tls_->ctx = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, stub->tls_->cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, stub->tls_->key) != 1) {
    *error = "cannot set up TLS";
    return nullptr;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stub->listen_fd_ = fd;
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
  stub->port_ = ntohs(addr.sin_port);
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
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpsStub::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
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
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;  // wake every 100 ms to see a stop
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};  // a silent client cannot hold the stub
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Serve(fd);
    ::close(fd);
  }
}

void HttpsStub::Serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
    SSL_free(ssl);
    return;
  }
  std::string in;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = Lower(in.substr(0, header_end));
        size_t cl = head.find("\r\ncontent-length:");
        need = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
    if (header_end != std::string::npos && in.size() >= header_end + 4 + need) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }

  Request req;
  if (header_end != std::string::npos) {
    std::string head = in.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
      pos = e + 2;
    }
    req.body = in.substr(header_end + 4, need);
  }

  Response resp;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    resp = response_;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) +
                    "\r\nContent-Type: " + resp.content_type + "\r\nContent-Length: " +
                    std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace kuv::testing
