#include "infra/local_grpc_server.h"

#include <grpcpp/server.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "absl/strings/str_cat.h"

namespace kuv::infra {

LocalGrpcServer::LocalGrpcServer() = default;
LocalGrpcServer::LocalGrpcServer(LocalGrpcServer&&) noexcept = default;
LocalGrpcServer& LocalGrpcServer::operator=(LocalGrpcServer&&) noexcept = default;
LocalGrpcServer::~LocalGrpcServer() {
  if (server) server->Shutdown();
  server.reset();
  service.reset();
}

absl::StatusOr<LocalGrpcServer> StartLocalGrpcServer(std::unique_ptr<grpc::Service> service, int port) {
  const std::string address = absl::StrCat("localhost:", port);
  LocalGrpcServer out;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &out.port);
  builder.RegisterService(service.get());
  out.server = builder.BuildAndStart();
  if (!out.server || out.port == 0) {
    out.server.reset();
    return absl::UnavailableError(absl::StrCat("cannot listen on ", address));
  }
  out.service = std::move(service);
  return out;
}

}  // namespace kuv::infra
