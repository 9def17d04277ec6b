// The role's endpoints and the set-up call.
#include <glog/logging.h>

#include "controller/sedatastore/rpc.h"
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

// The SE-facing calls, each behind the token guard. Subscribe streams use
// the callback API (no thread per stream); Get and Sync are short and run
// on the server's threads.
class GuardedService final : public SeDatastoreRpc::WithCallbackMethod_Subscribe<SeDatastoreRpc::Service> {
 public:
  GuardedService(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                 std::shared_ptr<Subscriptions> subscriptions)
      : store_(std::move(store)), guard_(guard), subscriptions_(std::move(subscriptions)) {}

  grpc::ServerBidiReactor<SeDatastoreSeVersion, SeDatastoreNotification>* Subscribe(
      grpc::CallbackServerContext* ctx) override {
    return subscriptions_->Open(ctx);
  }
  grpc::Status Get(grpc::ServerContext* ctx, const SeDatastoreGetReq* req, SeDatastoreObject* rsp) override {
    infra::SeCaller caller;
    if (grpc::Status s = guard_.Check(*ctx, &caller); !s.ok()) return s;
    return sedatastore::Get(*store_, caller, *req, rsp);
  }
  grpc::Status Sync(grpc::ServerContext* ctx, const SeDatastoreSyncReq* req, SeDatastoreSyncRsp* rsp) override {
    infra::SeCaller caller;
    if (grpc::Status s = guard_.Check(*ctx, &caller); !s.ok()) return s;
    return sedatastore::Sync(*store_, caller, *req, rsp);
  }

 private:
  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
  std::shared_ptr<Subscriptions> subscriptions_;
};

class SetupService final : public SeDatastoreSetupRpc::Service {
 public:
  explicit SetupService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}
  grpc::Status Setup(grpc::ServerContext*, const NullObj*, VoidResponse*) override { return store_->Setup(); }

 private:
  std::shared_ptr<SeDatastore> store_;
};

// The debug reads travel on the task queue.
class DebugService final : public SeDatastoreDebugService {
 public:
  explicit DebugService(std::shared_ptr<SeDatastore> store) : store_(std::move(store)) {}

  void Read(google::protobuf::RpcController* controller, const RPCRequest* request, RPCResponse* response,
            google::protobuf::Closure* done) override {
    std::unique_ptr<RPCResponse> rsp = DebugRead(*store_, *request);
    if (rsp == nullptr) {
      if (auto* server = dynamic_cast<rpc::ServerController*>(controller)) server->SetNoReply();
    } else {
      response->Swap(rsp.get());
    }
    if (done != nullptr) done->Run();
  }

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
  out.subscriptions = std::make_shared<Subscriptions>(out.store, guard);
  out.guarded = Listen(std::make_unique<GuardedService>(out.store, guard, out.subscriptions), kPortName, kPort,
                       infra::SeKeepaliveChannelArgs());
  out.setup = Listen(std::make_unique<SetupService>(out.store), kSetupPortName, kSetupPort, {});
  rpc::RegisterService(kDebugServiceName, schema::GetQueues(kDebugServiceName),
                       std::make_shared<DebugService>(out.store));
  return out;
}

}  // namespace kuv::controller::sedatastore

namespace kuv::controller::sedatastore {

SeDatastoreServers::SeDatastoreServers() = default;
SeDatastoreServers::SeDatastoreServers(SeDatastoreServers&&) noexcept = default;
SeDatastoreServers& SeDatastoreServers::operator=(SeDatastoreServers&&) noexcept = default;

SeDatastoreServers::~SeDatastoreServers() {
  // A server waits for its streams to end, and subscriptions do not end by
  // themselves.
  if (subscriptions) subscriptions->CancelAll();
}

}  // namespace kuv::controller::sedatastore
