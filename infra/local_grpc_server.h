// A gRPC server on the local host for one service: what the SE-facing roles
// serve. The listener binds "localhost:<port>" only, never a wildcard.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>

#include <memory>

#include "absl/status/statusor.h"

namespace kuv::infra {

// Owns the service and the running server; destroying it shuts the server
// down (calls in flight end first) before the service goes.
struct LocalGrpcServer {
  LocalGrpcServer();
  LocalGrpcServer(LocalGrpcServer&&) noexcept;
  LocalGrpcServer& operator=(LocalGrpcServer&&) noexcept;
  ~LocalGrpcServer();

  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the bound port
};

// Builds and starts a server for service on "localhost:<port>" (port 0: a
// free port). Fails with Unavailable "cannot listen on localhost:<port>".
absl::StatusOr<LocalGrpcServer> StartLocalGrpcServer(std::unique_ptr<grpc::Service> service, int port);

}  // namespace kuv::infra
