// The SE controller interface (role se_controller_intf): five guarded reads
// of controller state for service engines holding a token. Every method
// checks the caller's token first, then reads its file or runs its tool
// afresh. Files and the tool are found under the root prefix.
//
// Thread-safe: calls share only the guard, which is itself thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "absl/status/statusor.h"
#include "infra/local_grpc_server.h"
#include "se_controller_intf_rpc.grpc.pb.h"

namespace kuv::infra {
class SeTokenGuard;
}  // namespace kuv::infra

namespace kuv::controller::secontrollerintf {

// The controller's version file, by key; missing keys stay empty.
struct VersionData {
  std::string build;         // "build"
  std::string tag;           // "Tag"
  std::string product_name;  // "ProductName"
  std::string min_version;   // "min_version"
  std::string version;       // "Version"
  std::string product;       // "Product"
  std::string date;          // "Date"
  std::string se_patch;      // "se_patch"
};

// Reads and decodes the version file (under the root prefix).
absl::StatusOr<VersionData> GetVersionData();

class SeControllerIntf final : public SeControllerIntfService::Service {
 public:
  // REQUIRES: guard outlives the service.
  explicit SeControllerIntf(infra::SeTokenGuard& guard,
                            std::chrono::milliseconds tool_limit = std::chrono::seconds(10))
      : guard_(guard), tool_limit_(tool_limit) {}

  grpc::Status GetAdminPassword(grpc::ServerContext* context, const SeControllerIntfRequest* request,
                                SeControllerIntfResponse* response) override;
  grpc::Status GetSePatch(grpc::ServerContext* context, const SeControllerIntfRequest* request,
                          SeControllerIntfResponse* response) override;
  grpc::Status GetTag(grpc::ServerContext* context, const SeControllerIntfRequest* request,
                      SeControllerIntfResponse* response) override;
  grpc::Status GetKuvSeUserPubKey(grpc::ServerContext* context, const SeControllerIntfRequest* request,
                                  SeControllerIntfResponse* response) override;
  grpc::Status UpgradeAbortInProgress(grpc::ServerContext* context, const SeControllerIntfRequest* request,
                                      SeControllerIntfBoolResponse* response) override;

 private:
  infra::SeTokenGuard& guard_;
  const std::chrono::milliseconds tool_limit_;
};

// Start-up of the role: serves the interface, guarded by guard, on
// "localhost:5068" (or KUV_PORT_SE_CONTROLLER_INTF). Ends the process with
// "failed to listen: %v" when it cannot.
infra::LocalGrpcServer ServiceInitialize(infra::SeTokenGuard& guard);

}  // namespace kuv::controller::secontrollerintf
