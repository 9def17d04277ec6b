// The token server (role se_grpc_auth_server): a service engine proves who it
// is by signing its own uuid with its private key; the server checks the
// signature against the public key of the SE's secure-channel mapping row
// with the openssl tool and answers with an RS256 token for that uuid, valid
// for 24 hours. The server itself is not guarded.
//
// Thread-safe: calls run concurrently; they share the signing key (read
// only) and the directory of their temporary files, whose names are unique.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/local_grpc_server.h"
#include "infra/se_token.h"
#include "se_grpc_auth_rpc.grpc.pb.h"

namespace kuv::infra {
class Db;
}  // namespace kuv::infra

namespace kuv::controller::segrpcauthserver {

class SeGrpcAuthServer final : public SeGrpcAuthService::Service {
 public:
  struct Options {
    // Where the temporary files of a call go; kTempDir under the root
    // prefix when empty.
    std::string temp_dir;
    std::string openssl = "/usr/bin/openssl";
    std::chrono::milliseconds tool_limit{10000};
    // The database; the process's handle (infra::GetDb) when empty.
    std::function<std::shared_ptr<infra::Db>()> db;
    // Seconds since the epoch; the system clock when empty.
    std::function<int64_t()> clock;
  };

  SeGrpcAuthServer(infra::EvpPkeyPtr sign_key, Options options);

  grpc::Status Authenticate(grpc::ServerContext* context, const AuthenticateRequest* request,
                            AuthenticateResponse* response) override;

 private:
  int64_t Now() const;

  const infra::EvpPkeyPtr sign_key_;
  const Options options_;
};

// Whether se_uuid has the form of an SE uuid, the only form that is given a
// token and may be part of a file name: 1 to 128 of the letters, digits,
// "-", "_" and ".", not starting with ".".
bool IsSeUuidForm(std::string_view se_uuid);

// Start-up of the role: reads the signing key under the root prefix and
// serves the token service on "localhost:5094" (or KUV_PORT_SE_GRPC_AUTH).
// Ends the process with the role's fatal messages when it cannot.
infra::LocalGrpcServer ServiceInitialize();

}  // namespace kuv::controller::segrpcauthserver
