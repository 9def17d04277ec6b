// A real gRPC server on the loopback interface, on a port the system picks,
// for the tests of the generated gRPC services.
//
// Header-only; its names live in kuv::testing::schema, which every test file
// pulls in with `using namespace kuv::testing::schema;`.

#ifndef KUV_TESTS_SCHEMAS_GRPC_LOOPBACK_H_
#define KUV_TESTS_SCHEMAS_GRPC_LOOPBACK_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

namespace kuv::testing::schema {

class LoopbackServer {
 public:
  explicit LoopbackServer(grpc::Service* service) : LoopbackServer(std::vector<grpc::Service*>{service}) {}
  explicit LoopbackServer(const std::vector<grpc::Service*>& services) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() {
    if (server_) server_->Shutdown();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The server started and has its port.
  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kuv::testing::schema

#endif  // KUV_TESTS_SCHEMAS_GRPC_LOOPBACK_H_
