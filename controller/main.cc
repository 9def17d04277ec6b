// kuv-worker: one controller worker process in the role its command line names.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "alert/event_api.h"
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
#include "infra/cluster_nodes.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/endpoint_overrides.h"
#include "infra/endpoints.h"
#include "infra/ext_services.h"
#include "infra/logging.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/profiling_server.h"
#include "infra/local_grpc_server.h"
#include "infra/redis_client.h"
#include "infra/se_token_guard.h"
#include "infra/stop.h"
#include "infra/taskqueue.h"
#include "infra/texts.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "rpc/kuvrpc.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"

DEFINE_string(worker_uuid, "", "Unique worker UUID for the controller process");
DEFINE_string(worker_type, "", "Worker Type for the controller process");
DEFINE_int32(stop_grace_secs, 10,
             "Seconds (0 or more) a worker stopped by SIGTERM or SIGINT lets the calls it holds finish before it "
             "answers the rest with an error");
DEFINE_int32(profiling_port, -1,
             "Port of the profiling pages on localhost: -1 the role's own (6060 shard_orchestrator, "
             "6061 runnotifications, 6064 se_datastore, none in the other roles), 0 none");
DECLARE_bool(help);
DECLARE_bool(helpfull);
DECLARE_bool(helpshort);
DECLARE_string(helpon);
DECLARE_string(helpmatch);

namespace {

using namespace kuv::controller;

constexpr int kLogFileMiB = 30;
constexpr int kSeDatastoreLogFileMiB = 100;
constexpr int kSeRpcProxyPoolSize = 4000;

// Whether `value` is an int32 as the flag library reads one: decimal, or
// hexadecimal after 0x or -0x, and nothing after it.
bool IsInt32Flag(std::string_view value) {
  const std::string text(value);
  if (text.empty()) return false;
  const bool hex = text.starts_with("0x") || text.starts_with("0X") || text.starts_with("-0x") ||
                   text.starts_with("-0X");
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end == text.c_str() + text.size() && n >= INT32_MIN && n <= INT32_MAX;
}

// The line for --profiling_port or --stop_grace_secs given a value that is
// no number (--name=VALUE, --name VALUE, one dash or two), or nothing.
std::optional<std::string> BadNumberFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const bool port = name == "profiling_port";
    if (!port && name != "stop_grace_secs") continue;
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];  // the library takes the next argument as the value
    }
    if (!IsInt32Flag(value)) {
      const std::string shown = "\"" + kuv::utils::LogSafe(value) + "\"";
      return port ? absl::StrFormat(kBadProfilingPort, shown) : absl::StrFormat(kBadStopGrace, shown);
    }
  }
  return std::nullopt;
}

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
  bool needs_database = false;  // says so while PostgreSQL cannot be reached
  // The roles that serve ports of this host bind them here, before the run
  // takes its lease on the uuid (start comes after it): a run that cannot
  // bind, because the run it would follow is frozen or still ending on this
  // host and holds them, must not take the uuid from a run that serves it
  // and then serve nothing. The other roles take the lease first of all.
  std::function<void()> listen = nullptr;
};

// Until PostgreSQL answers, says at least every 10 s that the role waits for
// it (the role's own reads retry by themselves); the database handle says
// that it reached it.
void WatchDatabase(std::stop_token stop) {
  const std::string host = kuv::infra::GetServiceStateInfo().GetIpOfServiceMaster("db");
  const std::string address =
      absl::StrFormat("%s:%d", host.empty() || host == "localhost" ? "127.0.0.1" : host,
                      kuv::infra::PortFor(kuv::infra::kDbEndpoint, kuv::infra::kDbPort));
  // A handle that was open while this waited did not say it reached the
  // database when it answered again: that is said here.
  bool waited_with_handle = false;
  while (!stop.stop_requested()) {
    std::string failure = "it cannot be opened";
    if (std::shared_ptr<kuv::infra::Db> db = kuv::infra::GetDb(); db != nullptr) {
      auto txn = db->Begin();
      if (txn.ok()) {
        txn->Rollback();
        if (waited_with_handle) LOG(INFO) << absl::StrFormat(kuv::infra::kStoreReached, "PostgreSQL", address);
        return;
      }
      failure = std::string(txn.status().message());
      waited_with_handle = true;
    }
    LOG(WARNING) << absl::StrFormat(kWaitingForDatabase, address, kuv::utils::LogSafe(failure));
    kuv::utils::SleepFor(std::chrono::seconds(10), stop);
  }
}

// The process's notification infrastructure, made by main before any role
// starts.
kuv::infra::NotificationInfra* g_notification = nullptr;


// The gRPC servers a role serves: their ports logged, and shut down by the
// stop (calls in flight end at its deadline), after `first` when given.
// first: what the stop does before the server shuts down; it returns until
// when the server waits for the calls in progress (after that they are
// cancelled).
using BeforeShutdown = std::function<kuv::infra::StopClock::time_point(kuv::infra::StopClock::time_point deadline)>;

void ServeUntilStop(const char* what, grpc::Server* server, int port, BeforeShutdown first = nullptr) {
  if (server == nullptr) return;
  LOG(INFO) << absl::StrFormat(kServing, what, port);
  kuv::infra::AddStopHook(absl::StrFormat("%s server", what),
                          [server, first](kuv::infra::StopClock::time_point deadline) {
                            if (first) deadline = first(deadline);
                            const auto left = std::max(deadline - kuv::infra::StopClock::now(),
                                                       kuv::infra::StopClock::duration::zero());
                            server->Shutdown(std::chrono::system_clock::now() + left);
                          });
}

// The roles that raise events make the process's event sender as they
// start: its connection and the event record's type tables are ready before
// the first event, which then costs its caller only the queueing.
void StartEventSender() { (void)kuv::alert::GetEventAPI("localhost"); }

// The gRPC servers the role started; they serve for the life of the process.
std::vector<kuv::infra::LocalGrpcServer>& RoleServers() {
  static auto* servers = new std::vector<kuv::infra::LocalGrpcServer>;
  return *servers;
}

// How a role waits for its ports while another process holds them: until
// the process stops.
kuv::infra::ListenWait PortWait() {
  kuv::infra::ListenWait wait;
  wait.stop = kuv::infra::ProcessStopToken();
  return wait;
}

// The servers of the SE-facing roles that listen before the lease and
// open after it; they serve for the life of the process.
kuv::controller::serpcproxy::ProxyServers* g_proxy_servers = nullptr;
kuv::controller::sedatastore::SeDatastoreServers* g_sds_servers = nullptr;

const std::map<std::string, Role>& Roles() {
  static const auto* roles = new std::map<std::string, Role>{
      {"se_rpc_proxy",
       {kStartSeRpcProxy,
        [] {
          g_proxy_servers->proxy->Open();
          return true;
        },
        0, true,  // its clean-up reads the SEs from PostgreSQL
        [] {
          namespace proxy = kuv::controller::serpcproxy;
          g_proxy_servers = new proxy::ProxyServers(proxy::ServiceListen(
              kuv::infra::GetTaskqueue("", "", 0), kuv::infra::GetSeGrpcInterceptor(),
              kuv::infra::PortFor(proxy::kPortName, proxy::kPort),
              kuv::infra::PortFor(proxy::kDebugPortName, proxy::kDebugPort), {}, PortWait()));
          proxy::ProxyServers* servers = g_proxy_servers;
          // Nothing popped is lost: the pops stop and hand back what they
          // hold, the SEs' answers to what they were sent come in, and only
          // then do the streams end (an SE keeps its stream for good).
          ServeUntilStop("SeProxyService", servers->server.get(), servers->port,
                         [servers](kuv::infra::StopClock::time_point deadline) {
                           // Half the grace at most: the answers need the rest.
                           const auto now = kuv::infra::StopClock::now();
                           servers->proxy->StopPops(deadline <= now ? now : now + (deadline - now) / 2);
                           servers->proxy->AwaitAnswers(deadline);
                           servers->proxy->SettleRequests(deadline);
                           return kuv::infra::StopClock::now();
                         });
          ServeUntilStop("SeProxyDebugService", servers->debug_server.get(), servers->debug_port);
        }}},
      {"se_datastore",
       {kStartSeDatastore,
        [] {
          g_sds_servers->Open();
          return true;
        },
        6064, true,
        [] {
          namespace sds = kuv::controller::sedatastore;
          sds::SeDatastore::Options options;
          options.lease_holds = [] { return kuv::infra::GetTaskqueue("", "", 0).LeaseHoldsEverywhere(); };
          g_sds_servers = new sds::SeDatastoreServers(
              sds::ServiceListen(kuv::infra::GetSeGrpcInterceptor(), std::move(options), PortWait()));
          sds::SeDatastoreServers* servers = g_sds_servers;
          // Gets and Syncs in progress finish; subscriptions never end by
          // themselves, so they end at once (their SEs subscribe again
          // elsewhere).
          ServeUntilStop("SeDatastoreRpc", servers->guarded.server.get(), servers->guarded.port,
                         [servers](kuv::infra::StopClock::time_point deadline) {
                           servers->EndSubscriptions();
                           return deadline;
                         });
          ServeUntilStop("SeDatastoreSetupRpc", servers->setup.server.get(), servers->setup.port);
        }}},
      // Runs the job manager on the main thread for the life of the process:
      // no profiling pages, no main event loop, the task queue as a client.
      {"jobmanager",
       {kStartJobManager,
        []() -> bool {
          StartEventSender();
          kuv::controller::jobmanager::ServiceMain();
        },
        0, true}},
      {"runnotifications",
       {kStartRunNotifications,
        [] {
          kuv::controller::runnotifications::ServiceInitialize(*g_notification);
          return true;
        },
        6061, true}},
      {"cloudconnectorgo",
       {kStartCloudConnector,
        [] {
          // The process's notification infrastructure, made by the start-up
          // (the arguments only serve a first call).
          namespace cc = kuv::controller::cloudconnector;
          StartEventSender();
          kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue("", "", 0);
          cc::CloudConnectorOptions options;
          // Each EC2 change asks this run's lease right before it is sent.
          cc::AwsAgentOptions aws;
          aws.access.before_write = cc::Ec2WriteFence(
              [&tq](std::chrono::steady_clock::time_point until) { return tq.LeaseStateEverywhere(until); });
          options.new_agent = cc::AwsAgentFactory(std::move(aws));
          cc::CloudConnectorService& service =
              cc::Initialize(kuv::infra::InitNotification(tq, *kuv::infra::GetDatastore()), std::move(options));
          // What the role accepted (attaches and detaches queued at its
          // schedulers, tasks at EC2) is carried out and reported within
          // the grace, not dropped with the process.
          kuv::infra::AddStopHook("cloud connector", [&service, &tq](kuv::infra::StopClock::time_point deadline) {
            service.Drain(deadline, [&tq] { return tq.HeldTasks(); });
          });
          return true;
        }}},
      // Ends when its port cannot be bound: before the lease, so that the
      // run it would follow goes on serving.
      {"se_controller_intf",
       {kStartSeControllerIntf, [] { return true; }, 0, false,
        [] {
          RoleServers().push_back(
              kuv::controller::secontrollerintf::ServiceInitialize(kuv::infra::GetSeGrpcInterceptor()));
          ServeUntilStop("SeControllerIntfService", RoleServers().back().server.get(), RoleServers().back().port);
        }}},
      {"shard_orchestrator",
       {kStartShardOrchestrator,
        [] {
          kuv::controller::shardorchestrator::ServiceInitialize(kuv::infra::GetDatastore());
          return true;
        },
        6060}},
      // Reads each SE's public key from PostgreSQL. Ends, as the SE
      // controller interface does, before the lease.
      {"se_grpc_auth_server",
       {kStartGrpcAuthServer, [] { return true; }, 0, true,
        [] {
          RoleServers().push_back(kuv::controller::segrpcauthserver::ServiceInitialize());
          ServeUntilStop("SeGrpcAuthService", RoleServers().back().server.get(), RoleServers().back().port);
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

// An exception that nobody caught ends the process with its text.
[[noreturn]] void LogTerminate() {
  std::string what = "no exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& ex) {
      // What a thread's start throws when the system has no thread to give:
      // the process ends as a plain stop does, at once, so that what its
      // run took and has not begun goes back for another worker. This
      // thread waits for the stop's end.
      if (ex.code() == std::errc::resource_unavailable_try_again) {
        kuv::infra::EndForWantOfThreads(ex.what());
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
      }
      what = ex.what();
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "an exception that is no std::exception";
    }
  }
  LOG(ERROR) << kTerminated << kuv::utils::LogSafe(what);
  google::FlushLogFiles(google::GLOG_INFO);
  std::abort();
}

// The roles' names, in the table's order.
std::string RoleNames() {
  std::vector<std::string> names;
  for (const auto& [name, role] : Roles()) names.push_back(name);
  return absl::StrJoin(names, ", ");
}

// --help: the usage line, the roles and this program's own flags; the
// logging flags are under --helpfull.
void PrintHelp() {
  std::string out = absl::StrFormat(kUsage, RoleNames()) + "\n\nflags:\n";
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const auto& f : flags) {
    if (f.filename == __FILE__) out += gflags::DescribeOneFlag(f);
  }
  out += "\nlogging and every other flag: --helpfull\n";
  std::fputs(out.c_str(), stdout);
}

// Logs the stores the task queue reached (and the cluster state that named
// them).
void LogStoresReached(const kuv::infra::Taskqueue& tq) {
  LOG(INFO) << absl::StrFormat(kuv::infra::kStoreReached, "cluster state redis", kuv::infra::GetServiceStateInfo().LocalAddress());
  for (const auto& [label, client] : tq.clients()) {
    LOG(INFO) << absl::StrFormat(kuv::infra::kStoreReached, client == tq.script_store() ? "script store redis" : "task-queue redis",
                                 label);
  }
}

// Without its node file the worker knows no node of its cluster and tries
// the local host's stores, as the system does: that is said at once, and a
// start that then fails says it as the cause (a store on the local host is
// only the symptom; an empty KUV_ROOT is the usual slip).
void NoteMissingNodeFile() {
  const absl::StatusOr<kuv::infra::ZkServersMap> nodes = kuv::infra::ReadZkServersFile();
  if (nodes.ok() || !absl::IsNotFound(nodes.status())) return;
  const char* root = std::getenv("KUV_ROOT");
  const std::string note =
      absl::StrFormat(kNoNodeFile, kuv::utils::LogSafe(kuv::infra::SystemPath(kuv::infra::kZkServersFile)),
                      root != nullptr && *root == '\0' ? kRootEmpty : "");
  LOG(WARNING) << note;
  kuv::infra::SetFatalNote(note);
}

// Logs the task-queue services the role serves and their queues (made by
// the task queue's Run).
void LogQueuesServed() {
  for (const auto& [group, queues] : kuv::rpc::QueueGroups()) {
    for (const auto& [queue, entry] : queues) {
      if (entry.qtype == kuv::rpc::QueueType::kService) {
        LOG(INFO) << absl::StrFormat(kServingQueue, entry.svc_name, queue);
      }
    }
  }
}

// This run's lease on the uuid: a run of it that still renews its lease is
// waited for, and one that goes on renewing ends this start. Then what an
// earlier run under this uuid held goes back on its queues, before this
// run can take a task.
void LeaseThisRun(kuv::infra::Taskqueue& tq) {
  if (absl::Status st = tq.TakeLease(); !st.ok()) kuv::infra::Fatal(std::string(st.message()));
  // Given up last at a clean stop, once nothing is held: a successor
  // started right after this run need not wait for it to lapse.
  kuv::infra::AddLastStopHook([&tq] {
    // No begin or renewal it sent lands after it ended (each is refused past
    // its time, a moment at most from now): within the stop's last steps.
    tq.WaitForLateWrites(std::chrono::steady_clock::now() + std::chrono::milliseconds(600));
    tq.GiveLease();
  });
  // A run whose lease another run took over takes nothing more; once the
  // calls it had begun are done (at most their callers' time-out later) it
  // ends through the stop, non-zero, so that a supervisor sees it go.
  tq.OnLeaseLost([](const kuv::infra::Taskqueue::LeaseLoss& loss) {
    const std::string by = loss.taker.empty() ? std::string(kTakenOverByUnknown)
                                              : absl::StrFormat(kTakenOverBy, kuv::utils::LogSafe(loss.taker));
    const std::string line =
        loss.by_fence ? absl::StrFormat(kTakenOverByFenceEnds, kuv::utils::LogSafe(FLAGS_worker_uuid),
                                        kTakenOverExitStatus, by, loss.store)
                      : absl::StrFormat(kTakenOverEnds, kuv::utils::LogSafe(FLAGS_worker_uuid),
                                        kTakenOverExitStatus, by, loss.store);
    kuv::infra::EndProcessThroughStop(kTakenOverExitStatus, line, loss.end_by);
  });
  tq.RestoreTaken();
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
  gflags::SetUsageMessage(absl::StrFormat(kUsage, RoleNames()));
  // -h is --help, as in the scripts around the worker (the flag library
  // knows only the long form).
  static char kHelp[] = "--help";
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "-h") argv[i] = kHelp;
  }
  // The flag library ends the process with status 1 on a value it cannot
  // read; a number flag of the worker's own that is no number is a bad flag
  // like a number out of range: one line, status 2.
  if (const std::optional<std::string> bad = BadNumberFlag(argc, argv)) {
    std::fprintf(stderr, "%s\n", bad->c_str());
    return 2;
  }
  gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
  // Help asked for is help given: status 0 (the library's own handling
  // ends with 1).
  if (FLAGS_help || FLAGS_helpshort) {
    PrintHelp();
    return 0;
  }
  if (FLAGS_helpfull) {
    gflags::ShowUsageWithFlags(argv[0]);
    return 0;
  }
  if (!FLAGS_helpon.empty() || !FLAGS_helpmatch.empty()) {
    const std::string only = FLAGS_helpon.empty() ? FLAGS_helpmatch : "/" + FLAGS_helpon + ".";
    gflags::ShowUsageWithFlagsRestrict(argv[0], only.c_str());
    return 0;
  }
  gflags::HandleCommandLineHelpFlags();
  // The role first: a wrong one is an operator's typo, told at once.
  if (FLAGS_worker_type.empty() || Roles().count(FLAGS_worker_type) == 0) {
    const std::string line = FLAGS_worker_type.empty()
                                 ? absl::StrFormat(kNoWorkerType, RoleNames())
                                 : absl::StrFormat(kBadWorkerType, kuv::utils::LogSafe(FLAGS_worker_type), RoleNames());
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  }
  // Then the addresses: an override that is not a port must not send a
  // copy beside a real system to the system's stores or ports.
  if (const std::optional<std::string> bad = kuv::infra::BadEndpointOverride()) {
    std::fprintf(stderr, "%s\n", bad->c_str());
    return 2;
  }
  if (FLAGS_profiling_port < -1 || FLAGS_profiling_port > 65535) {
    std::fprintf(stderr, "%s\n", absl::StrFormat(kBadProfilingPort, std::to_string(FLAGS_profiling_port)).c_str());
    return 2;
  }
  if (FLAGS_stop_grace_secs < 0) {
    std::fprintf(stderr, "%s\n", absl::StrFormat(kBadStopGrace, std::to_string(FLAGS_stop_grace_secs)).c_str());
    return 2;
  }
  // Blanks alone are no uuid either: they would name the worker's queues,
  // locks and lease as an empty one does.
  if (absl::StripAsciiWhitespace(FLAGS_worker_uuid).empty()) {
    std::fprintf(stderr, "%s\n", kNeedsWorkerUuid);
    return 2;
  }
  // Before any thread starts, or the allocator's bound is fixed already.
  if (FLAGS_worker_type == "cloudconnectorgo") kuv::controller::cloudconnector::BoundArenas();
  kuv::infra::PinLocalTimeZone();
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();
  // A role never ends without a last line naming the cause: a crash logs
  // its signal (and where), an exception nobody caught its text, and an
  // exit from anywhere else says so.
  google::InstallFailureSignalHandler();
  std::set_terminate(LogTerminate);
  std::atexit([] {
    LOG(INFO) << kExiting;
    google::FlushLogFiles(google::GLOG_INFO);
  });
  kuv::infra::InstallStopSignals(std::chrono::seconds(FLAGS_stop_grace_secs));

  std::jthread flusher(FlushLogs);
  struct FlushOnExit {
    ~FlushOnExit() { google::FlushLogFiles(google::GLOG_INFO); }
  } flush_on_exit;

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

  NoteMissingNodeFile();
  kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue(FLAGS_worker_uuid, FLAGS_worker_type, pool_size);
  LogStoresReached(tq);
  // The plain stop ends the loops and answers or hands back what they took.
  kuv::infra::AddStopHook("task queue", [&tq](kuv::infra::StopClock::time_point deadline) { tq.StopServing(deadline); });
  kuv::rpc::RegisterClient(&tq);
  const Role& role = Roles().at(FLAGS_worker_type);
  // A role that binds ports takes the lease once they are bound (below).
  if (!role.listen) LeaseThisRun(tq);
  // The job manager's handles and task-queue clients, in every role.
  kuv::controller::jobmanager::ModuleInit();

  // The datastore client and the notification infrastructure, shared by
  // every role for the life of the process. Made here, on the start-up
  // thread, so that a datastore that cannot be reached ends the process now
  // rather than from a role's background loop later.
  kuv::infra::SetDsNodeUuid(FLAGS_worker_uuid);
  kuv::infra::Datastore* datastore = kuv::infra::GetDatastore().release();  // never released
  {
    const auto common = kuv::infra::GetDatastoreCommon();
    LOG(INFO) << absl::StrFormat(kuv::infra::kStoreReached, "datastore objects redis", common->objects().address());
    LOG(INFO) << absl::StrFormat(kuv::infra::kStoreReached, "datastore locks redis", common->locks().address());
  }
  g_notification = &kuv::infra::InitNotification(tq, *datastore);

  // The token guard of the SE-facing services; ends the process when its
  // public key cannot be read or parsed.
  kuv::infra::GetSeGrpcInterceptor();

  LOG(INFO) << role.log_line;
  // Before the role starts: the job manager's start never returns.
  std::jthread database_watch;
  if (role.needs_database) database_watch = std::jthread(WatchDatabase);
  if (role.listen) {
    role.listen();
    // Stopped while it waited for its ports: the stop ends the process.
    if (kuv::infra::ProcessStopping()) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    LeaseThisRun(tq);
  }
  if (!role.start()) return 0;

  std::unique_ptr<kuv::infra::ProfilingServer> profiling;
  const int profiling_port = FLAGS_profiling_port >= 0 ? FLAGS_profiling_port : role.profiling_port;
  if (profiling_port != 0) {
    profiling = kuv::infra::ProfilingServer::Start(profiling_port, [&tq] {
      std::string out;
      for (const auto& [label, client] : tq.clients()) {
        const auto s = client->PoolStats();
        out += absl::StrFormat("%s: free %d, total %d, hits %d, misses %d, stale %d, timeouts %d\n", label,
                               s.idle_conns, s.total_conns, s.hits, s.misses, s.stale_conns, s.timeouts);
      }
      return out;
    });
  }

  // Ready once the queues exist and the loops run: outside tools wait on
  // this line.
  tq.Run();
  // A start cut short (a thread its loops need could not start) is ending.
  if (kuv::infra::ProcessStopping()) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  LogQueuesServed();
  LOG(INFO) << kEnteringMainLoop;
  // The stop ends the process from a thread of its own.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
