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
#include "utils/worker_pool.h"
#include "controller/sedatastore/log_text.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr char kDebugServiceName[] = "SeDatastoreDebugService";

// The SE-facing calls, each behind the token guard, all on the callback
// API: no server thread waits per call. Subscribe streams are driven by
// their reactions; Get and Sync, which may read the database, run on a
// fixed set of workers, so concurrent calls queue there instead of each
// holding a thread.
using GuardedBase = SeDatastoreRpc::WithCallbackMethod_Get<
    SeDatastoreRpc::WithCallbackMethod_Sync<SeDatastoreRpc::WithRawCallbackMethod_Subscribe<SeDatastoreRpc::Service>>>;

constexpr int kCallWorkers = 16;
constexpr size_t kCallQueue = 4096;

class GuardedService final : public GuardedBase {
 public:
  GuardedService(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                 std::shared_ptr<Subscriptions> subscriptions)
      : store_(std::move(store)),
        guard_(guard),
        subscriptions_(std::move(subscriptions)),
        calls_(utils::MakeWorkerPool(kCallWorkers, kCallQueue)) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Subscribe(
      grpc::CallbackServerContext* ctx) override {
    return subscriptions_->Open(ctx);
  }
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx, const SeDatastoreGetReq* req,
                                SeDatastoreObject* rsp) override {
    return Serve(ctx, [this, ctx, req, rsp] {
      infra::SeCaller caller;
      if (grpc::Status s = guard_.Check(*ctx, &caller); !s.ok()) return s;
      return sedatastore::Get(*store_, caller, *req, rsp);
    });
  }
  grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* ctx, const SeDatastoreSyncReq* req,
                                 SeDatastoreSyncRsp* rsp) override {
    return Serve(ctx, [this, ctx, req, rsp] {
      infra::SeCaller caller;
      if (grpc::Status s = guard_.Check(*ctx, &caller); !s.ok()) return s;
      return sedatastore::Sync(*store_, caller, *req, rsp);
    });
  }

 private:
  template <typename F>
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, F work) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    auto run = [reactor, work = std::move(work)]() mutable { reactor->Finish(work()); };
    if (!calls_->DoWork(run)) {
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
    }
    return reactor;
  }

  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
  std::shared_ptr<Subscriptions> subscriptions_;
  std::unique_ptr<utils::WorkerPool> calls_;  // last: its workers end first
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
