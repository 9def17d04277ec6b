// An SE's Authenticate request to the token server, as the server takes it
// from the wire: the request's bytes are parsed and handed to the service,
// which checks the SE uuid's form, makes its temporary files under a private
// root and then finds no database (that of a controller whose database is
// down), so no tool runs and no token is signed. What is tried is every
// step before the database: the uuid's form and the file names built from it.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "controller/segrpcauthserver/segrpcauthserver.h"
#include "fuzz/common.h"
#include "infra/paths.h"

namespace auth = kuv::controller::segrpcauthserver;

namespace {

auth::SeGrpcAuthServer* server = nullptr;
std::string* temp_dir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("auth");
  temp_dir = new std::string(kuv::infra::SystemPath("/tmp"));
  std::filesystem::create_directories(*temp_dir);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) __builtin_trap();
  auth::SeGrpcAuthServer::Options o;
  o.temp_dir = *temp_dir;
  o.db = [] { return std::shared_ptr<kuv::infra::Db>(); };
  o.openssl = kuv::infra::SystemPath("/usr/bin/no-such-tool");
  o.clock = [] { return int64_t{1767225600}; };
  server = new auth::SeGrpcAuthServer(kuv::infra::EvpPkeyPtr(key), std::move(o));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AuthenticateRequest req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  AuthenticateResponse rsp;
  const grpc::Status s = server->Authenticate(nullptr, &req, &rsp);
  // Refused without a database: never a token, and no file left behind.
  if (s.ok() || rsp.success() || !rsp.token().empty()) __builtin_trap();
  if (!std::filesystem::is_empty(*temp_dir)) __builtin_trap();
  return 0;
}
