// The role's endpoints and the set-up call.
#include <glog/logging.h>

#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/se_token_guard.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "se_datastore_debug_rpc.pb.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "controller/sedatastore/log_text.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr char kDebugServiceName[] = "SeDatastoreDebugService";
constexpr char kNotYet[] = "not served yet";

// The SE-facing calls: the token first, then the set-up state.
class GuardedService final : public SeDatastoreRpc::Service {
 public:
  GuardedService(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard)
      : store_(std::move(store)), guard_(guard) {}

  grpc::Status Subscribe(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<SeDatastoreNotification, SeDatastoreSeVersion>*) override {
    return Enter(*ctx);
  }
  grpc::Status Get(grpc::ServerContext* ctx, const SeDatastoreGetReq*, SeDatastoreObject*) override {
    return Enter(*ctx);
  }
  grpc::Status Sync(grpc::ServerContext* ctx, const SeDatastoreSyncReq*, SeDatastoreSyncRsp*) override {
    return Enter(*ctx);
  }

 private:
  grpc::Status Enter(const grpc::ServerContext& ctx) {
    infra::SeCaller caller;
    if (grpc::Status s = guard_.Check(ctx, &caller); !s.ok()) return s;
    if (grpc::Status s = store_->CheckSetup(); !s.ok()) return s;
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotYet);
  }

  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
};

class SetupService final : public SeDatastoreSetupRpc::Service {
 public:
  explicit SetupService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}
  grpc::Status Setup(grpc::ServerContext*, const NullObj*, VoidResponse*) override { return store_->Setup(); }

 private:
  std::shared_ptr<SeDatastore> store_;
};

// The debug reads travel on the task queue; their answers come with the
// debug status.
class DebugService final : public SeDatastoreDebugService {
 public:
  explicit DebugService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}

 private:
  std::shared_ptr<SeDatastore> store_;
};

infra::LocalGrpcServer Listen(std::unique_ptr<grpc::Service> service, const char* name, int port,
                              const std::vector<infra::GrpcChannelArg>& args) {
  auto server = infra::StartLocalGrpcServer(std::move(service), infra::PortFor(name, port), args);
  if (!server.ok()) infra::Fatal(Fill(kListenFailed, {std::string(server.status().message())}));
  return std::move(*server);
}

}  // namespace

SeDatastoreServers ServiceInitialize(infra::SeTokenGuard& guard, SeDatastore::Options options) {
  SeDatastoreServers out;
  out.store = std::make_shared<SeDatastore>(std::move(options));
  out.guarded = Listen(std::make_unique<GuardedService>(out.store, guard), kPortName, kPort,
                       infra::SeKeepaliveChannelArgs());
  out.setup = Listen(std::make_unique<SetupService>(out.store), kSetupPortName, kSetupPort, {});
  rpc::RegisterService(kDebugServiceName, schema::GetQueues(kDebugServiceName),
                       std::make_shared<DebugService>(out.store));
  return out;
}

}  // namespace kuv::controller::sedatastore
