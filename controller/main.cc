// kuv-worker: one controller worker process in the role its command line names.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "controller/cloudconnector/aws/aws_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/jobmanager/jobmanager.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/secontrollerintf/secontrollerintf.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/segrpcauthserver/segrpcauthserver.h"
#include "controller/serpcproxy/serpcproxy.h"
#include "controller/serpcproxy/texts.h"
#include "controller/shardorchestrator/shardorchestrator.h"
#include "controller/test/test_service.h"
#include "controller/texts.h"
#include "infra/datastore.h"
#include "infra/endpoints.h"
#include "infra/ext_services.h"
#include "infra/logging.h"
#include "infra/notification_infra.h"
#include "infra/profiling_server.h"
#include "infra/local_grpc_server.h"
#include "infra/redis_client.h"
#include "infra/se_token_guard.h"
#include "infra/taskqueue.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "rpc/kuvrpc.h"
#include "utils/log_safe.h"

DEFINE_string(worker_uuid, "", "Unique worker UUID for the controller process");
DEFINE_string(worker_type, "", "Worker Type for the controller process");

namespace {

using namespace kuv::controller;

constexpr int kLogFileMiB = 30;
constexpr int kSeDatastoreLogFileMiB = 100;
constexpr int kSeRpcProxyPoolSize = 4000;

// Flushes the levelled log every second for the life of the process.
void FlushLogs(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    google::FlushLogFiles(google::GLOG_INFO);
  }
}

// What a role does once the process-wide objects exist. Returns false when
// the process should end after it (the client role).
struct Role {
  const char* log_line;
  std::function<bool()> start;
  int profiling_port = 0;  // 0: no profiling pages
};

// The process's notification infrastructure, made by main before any role
// starts.
kuv::infra::NotificationInfra* g_notification = nullptr;

bool NotBuilt(const char* role) {
  kuv::infra::Fatal(absl::StrFormat(kRoleNotBuilt, role));
}

// The gRPC servers the role started; they serve for the life of the process.
std::vector<kuv::infra::LocalGrpcServer>& RoleServers() {
  static auto* servers = new std::vector<kuv::infra::LocalGrpcServer>;
  return *servers;
}

const std::map<std::string, Role>& Roles() {
  static const auto* roles = new std::map<std::string, Role>{
      {"se_rpc_proxy",
       {kStartSeRpcProxy,
        [] {
          namespace proxy = kuv::controller::serpcproxy;
          // Serves for the life of the process.
          static auto* servers = new proxy::ProxyServers(proxy::ServiceInitialize(
              kuv::infra::GetTaskqueue("", "", 0), kuv::infra::GetSeGrpcInterceptor(),
              kuv::infra::PortFor(proxy::kPortName, proxy::kPort),
              kuv::infra::PortFor(proxy::kDebugPortName, proxy::kDebugPort)));
          (void)servers;
          return true;
        }}},
      {"se_datastore",
       {kStartSeDatastore,
        [] {
          namespace sds = kuv::controller::sedatastore;
          // Serves for the life of the process.
          static auto* servers = new sds::SeDatastoreServers(sds::ServiceInitialize(kuv::infra::GetSeGrpcInterceptor()));
          (void)servers;
          return true;
        },
        6064}},
      // Runs the job manager on the main thread for the life of the process:
      // no profiling pages, no main event loop, the task queue as a client.
      {"jobmanager", {kStartJobManager, []() -> bool { kuv::controller::jobmanager::ServiceMain(); }}},
      {"runnotifications",
       {kStartRunNotifications,
        [] {
          kuv::controller::runnotifications::ServiceInitialize(*g_notification);
          return true;
        },
        6061}},
      {"cloudconnectorgo",
       {kStartCloudConnector,
        [] {
          // The process's notification infrastructure, made by the start-up
          // (the arguments only serve a first call).
          namespace cc = kuv::controller::cloudconnector;
          cc::CloudConnectorOptions options;
          options.new_agent = cc::AwsAgentFactory();
          cc::Initialize(kuv::infra::InitNotification(kuv::infra::GetTaskqueue("", "", 0), *kuv::infra::GetDatastore()),
                         std::move(options));
          return true;
        }}},
      {"se_controller_intf",
       {kStartSeControllerIntf,
        [] {
          RoleServers().push_back(
              kuv::controller::secontrollerintf::ServiceInitialize(kuv::infra::GetSeGrpcInterceptor()));
          return true;
        }}},
      {"shard_orchestrator",
       {kStartShardOrchestrator,
        [] {
          kuv::controller::shardorchestrator::ServiceInitialize(kuv::infra::GetDatastore());
          return true;
        },
        6060}},
      {"se_grpc_auth_server",
       {kStartGrpcAuthServer,
        [] {
          RoleServers().push_back(kuv::controller::segrpcauthserver::ServiceInitialize());
          return true;
        }}},
      {"test",
       {kStartTest,
        [] {
          kuv::controller::test::TestServiceInitialize();
          return true;
        }}},
      {"client",
       {kStartClient,
        [] {
          kuv::controller::test::PerfTest(100, 1000);
          return false;
        }}},
  };
  return *roles;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // A peer that has closed its connection must make a write fail with EPIPE,
  // not end the worker: the redis client writes to its sockets with plain
  // write(). Tools the worker runs start with the default again.
  std::signal(SIGPIPE, SIG_IGN);
  // The abseil library as packaged checks every mutex acquisition for lock
  // cycles, at a cost that grows with the mutexes ever held: with thousands
  // of gRPC streams (the SE RPC proxy) each lock inside the library cost
  // tens of microseconds. The worker does not pay for that check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  FLAGS_max_log_size = kLogFileMiB;
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();

  std::jthread flusher(FlushLogs);
  struct FlushOnExit {
    ~FlushOnExit() { google::FlushLogFiles(google::GLOG_INFO); }
  } flush_on_exit;

  if (FLAGS_worker_uuid.empty()) kuv::infra::Fatal(kNeedsWorkerUuid);
  LOG(INFO) << kStarting << kuv::utils::LogSafe(FLAGS_worker_uuid);
  LOG(INFO) << kProcessors << kuv::infra::UsableProcessors();

  // Per-type extension entries, before anything can save, compare or send an
  // object; ends the process when the schemas cannot be planned.
  kuv::ext::Init();
  // Name lookups of the set-defaults walks go to the database.
  kuv::infra::InstallExtServices();
  // The models' reference tables and their default hook, before any save.
  kuv::models::Init();

  int pool_size = kuv::infra::GetDefaultRedisClientPoolSize();
  if (FLAGS_worker_type == "se_rpc_proxy") pool_size = kSeRpcProxyPoolSize;
  if (FLAGS_worker_type == "se_datastore") FLAGS_max_log_size = kSeDatastoreLogFileMiB;

  kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue(FLAGS_worker_uuid, FLAGS_worker_type, pool_size);
  kuv::rpc::RegisterClient(&tq);
  // The job manager's handles and task-queue clients, in every role.
  kuv::controller::jobmanager::ModuleInit();

  // The datastore client and the notification infrastructure, shared by
  // every role for the life of the process. Made here, on the start-up
  // thread, so that a datastore that cannot be reached ends the process now
  // rather than from a role's background loop later.
  kuv::infra::SetDsNodeUuid(FLAGS_worker_uuid);
  kuv::infra::Datastore* datastore = kuv::infra::GetDatastore().release();  // never released
  g_notification = &kuv::infra::InitNotification(tq, *datastore);

  // The token guard of the SE-facing services; ends the process when its
  // public key cannot be read or parsed.
  kuv::infra::GetSeGrpcInterceptor();

  auto role = Roles().find(FLAGS_worker_type);
  if (role == Roles().end()) kuv::infra::Fatal(kNeedsWorkerType);
  LOG(INFO) << role->second.log_line;
  if (!role->second.start()) return 0;

  std::unique_ptr<kuv::infra::ProfilingServer> profiling;
  if (role->second.profiling_port != 0) {
    profiling = kuv::infra::ProfilingServer::Start(role->second.profiling_port, [&tq] {
      std::string out;
      for (const auto& [label, client] : tq.clients()) {
        const auto s = client->PoolStats();
        out += absl::StrFormat("%s: free %d, total %d, hits %d, misses %d, stale %d, timeouts %d\n", label,
                               s.idle_conns, s.total_conns, s.hits, s.misses, s.stale_conns, s.timeouts);
      }
      return out;
    });
  }

  LOG(INFO) << kEnteringMainLoop;
  tq.Run();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
