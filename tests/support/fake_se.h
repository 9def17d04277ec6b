// FakeSe: a stand-in service engine for tests of the SE-facing gRPC
// services. It owns an RSA key pair, signs its uuid the way a service engine
// does (RSA PKCS #1 v1.5 over SHA-256, Base64 on one line), obtains a token
// from the token server and calls guarded services with it in the
// "grpctoken" metadata.
//
// Header-only: it needs the generated gRPC stubs, which only the test
// binaries that use it link. Not thread-safe for Create; a made FakeSe may
// be used from many threads (its key is only read).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>

#include "se_grpc_auth_rpc.grpc.pb.h"

namespace kuv::testing {

// An RSA key pair made on the spot, with its PEM forms.
class RsaKeyPair {
 public:
  explicit RsaKeyPair(unsigned bits = 2048) : key_(EVP_RSA_gen(bits)) {}
  RsaKeyPair(const RsaKeyPair&) = delete;
  RsaKeyPair& operator=(const RsaKeyPair&) = delete;
  ~RsaKeyPair() { EVP_PKEY_free(key_); }

  bool ok() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_; }

  // PKCS #8 private key.
  std::string PrivatePem() const {
    return WithBio([this](BIO* b) { return PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  // PKIX public key.
  std::string PublicPem() const {
    return WithBio([this](BIO* b) { return PEM_write_bio_PUBKEY(b, key_); });
  }
  // Raw RSA PKCS #1 v1.5 signature over SHA-256 of data.
  std::string SignSha256(std::string_view data) const {
    std::string sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        len = 0;
      }
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  template <typename F>
  static std::string WithBio(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (write(b) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(b, &data);
      out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
  }

  EVP_PKEY* key_;
};

// Standard Base64 on one line.
inline std::string Base64OneLine(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class FakeSe {
 public:
  explicit FakeSe(std::string uuid) : uuid_(std::move(uuid)) {}

  const std::string& uuid() const { return uuid_; }
  const RsaKeyPair& key() const { return key_; }
  // What the SE sends as se_base64_sig: its signature over its uuid.
  std::string SignedUuid() const { return Base64OneLine(key_.SignSha256(uuid_)); }

  // Calls Authenticate on the token server at address ("127.0.0.1:<port>")
  // with the given signature (the SE's own when empty); *token gets the
  // reply's token on success.
  grpc::Status Authenticate(const std::string& address, std::string* token,
                            const std::string& signature = "") const {
    auto stub = SeGrpcAuthService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    AuthenticateRequest req;
    req.set_se_uuid(uuid_);
    req.set_se_base64_sig(signature.empty() ? SignedUuid() : signature);
    AuthenticateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status s = stub->Authenticate(&ctx, req, &resp);
    if (s.ok() && token != nullptr) *token = resp.token();
    return s;
  }

  // A client context for a guarded call that carries token.
  static std::unique_ptr<grpc::ClientContext> GuardedContext(const std::string& token) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("grpctoken", token);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }

 private:
  std::string uuid_;
  RsaKeyPair key_;
};

}  // namespace kuv::testing
