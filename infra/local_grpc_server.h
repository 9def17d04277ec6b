// A gRPC server on the local host for one service: what the SE-facing roles
// serve. The listener binds "localhost:<port>" only, never a wildcard.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace grpc {
class CallbackGenericService;
}

namespace kuv::infra {

// Owns the service and the running server; destroying it shuts the server
// down (calls in flight end first) before the service goes.
struct LocalGrpcServer {
  LocalGrpcServer();
  LocalGrpcServer(LocalGrpcServer&&) noexcept;
  LocalGrpcServer& operator=(LocalGrpcServer&&) noexcept;
  ~LocalGrpcServer();

  std::unique_ptr<grpc::Service> service;
  // Or the handler of every method, taking each call at its metadata.
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the bound port
};

// One integer channel argument of a server (GRPC_ARG_...). A setting the
// caller wants unlimited is left out, not given as 0.
struct GrpcChannelArg {
  std::string name;
  int value = 0;
};

// The keepalive of the servers service engines hold streams on: ping an
// idle connection after 10 s and drop it when the ping is not answered in
// 10 s; clients may ping every 10 s, also with no stream open; an idle
// stream is pinged for as long as it lives; connections have no idle or
// age limit (those arguments stay unset).
const std::vector<GrpcChannelArg>& SeKeepaliveChannelArgs();

// Adds the listener on `address` to the builder (its bound port into *port
// once started), on a socket of this server alone: the library would set
// SO_REUSEPORT by default, and a second process on the same address would
// then start and take part of the connections instead of failing to listen.
// "localhost:<port>" is 127.0.0.1 and [::1] (where the host has IPv6), and
// the server starts only when both are bound; a free port ("localhost:0")
// is drawn on 127.0.0.1 alone. Every gRPC server of the
// worker listens through here.
void AddExclusiveListeningPort(grpc::ServerBuilder& builder, const std::string& address, int* port);

// builder.BuildAndStart() without gRPC's own error line for a listening port
// it could not add ("No address added out of total ..." with its creation
// time and children): the caller logs its own line naming the address, and
// an operator meets one line for one taken port, not two. The library's
// other lines of that moment go to the log as they are.
std::unique_ptr<grpc::Server> BuildAndStartServer(grpc::ServerBuilder& builder);

// Whether a listener on `address` could be bound now: no other socket
// listens on any address it would bind (as AddExclusiveListeningPort binds
// them). An address of another form, or a free port ("localhost:0"), is
// taken as free: building its server tells.
bool ListeningAddressFree(const std::string& address);

// How a role waits for listeners that another process holds: on one host,
// a run of the same worker uuid that is frozen or still ending keeps its
// ports until it is gone, and the run that follows it binds them then
// rather than going on without them.
struct ListenWait {
  std::chrono::milliseconds retry{500};
  // A line while the wait goes on, every so often.
  std::chrono::milliseconds remind{std::chrono::seconds(10)};
  std::stop_token stop;
};

// Calls `listen` at once and then every wait.retry until it answers that
// nothing is missing or wait.stop is requested. `listen` tries the
// listeners not bound yet and returns the addresses still unbound (the
// caller says why the first try failed, in its own words). While it waits,
// one line every wait.remind names what is missing. False when stopped
// first.
bool ListenWhenFree(const std::function<std::vector<std::string>()>& listen, const ListenWait& wait = {});

// Builds and starts a server for service on "localhost:<port>" (port 0: a
// free port) with the channel arguments given. Fails with Unavailable
// "cannot listen on localhost:<port>", also when the address is served
// already.
absl::StatusOr<LocalGrpcServer> StartLocalGrpcServer(std::unique_ptr<grpc::Service> service, int port,
                                                     const std::vector<GrpcChannelArg>& args = {});
// The same for a server whose every call goes to one generic handler.
// memory_quota (0: none) bounds what the library's buffers of the server's
// connections may hold: near it the library reads in smaller pieces, lets go
// of what idle connections keep for their next read, and closes
// connections without a call open.
absl::StatusOr<LocalGrpcServer> StartLocalGenericGrpcServer(
    std::unique_ptr<grpc::CallbackGenericService> generic, int port, const std::vector<GrpcChannelArg>& args = {},
    size_t memory_quota = 0);

}  // namespace kuv::infra
