#include "infra/local_grpc_server.h"

#include <glog/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/texts.h"
#include "utils/sleep.h"

namespace kuv::infra {

LocalGrpcServer::LocalGrpcServer() = default;
LocalGrpcServer::LocalGrpcServer(LocalGrpcServer&&) noexcept = default;
LocalGrpcServer& LocalGrpcServer::operator=(LocalGrpcServer&&) noexcept = default;
LocalGrpcServer::~LocalGrpcServer() {
  if (server) server->Shutdown();
  server.reset();
  service.reset();
  generic.reset();
}

const std::vector<GrpcChannelArg>& SeKeepaliveChannelArgs() {
  static const auto* args = new std::vector<GrpcChannelArg>{
      {GRPC_ARG_KEEPALIVE_TIME_MS, 10000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000},
      {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      // The library's default stops pinging after two pings without data,
      // so a dead SE would go unnoticed on an idle stream.
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
  };
  return *args;
}

namespace {

// Whether this host has an IPv6 loopback to listen on (a kernel without
// IPv6, or with it switched off, has none).
bool Ipv6LoopbackUsable() {
  static const bool usable = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  }();
  return usable;
}

// The addresses a listener on `address` binds. "localhost" with a port is
// both loopback addresses, each of which must be bound: the library would
// start when it can bind only some of the addresses the name resolves to,
// and with 127.0.0.1:<port> held by another process it would serve [::1]
// alone while callers that reach 127.0.0.1 meet the other process. A free
// port (0) is drawn on 127.0.0.1 alone: the library would draw it on the
// first address the name gives and start without the others when that
// port is taken there.
std::vector<std::string> ListeningAddresses(const std::string& address) {
  constexpr absl::string_view kLocalhost = "localhost:";
  if (!absl::StartsWith(address, kLocalhost)) return {address};
  const absl::string_view port = absl::string_view(address).substr(kLocalhost.size());
  if (port.empty()) return {address};
  std::vector<std::string> out = {absl::StrCat("127.0.0.1:", port)};
  if (port == "0") return out;
  if (Ipv6LoopbackUsable()) out.push_back(absl::StrCat("[::1]:", port));
  return out;
}

// Whether a socket of the library's kind (address reuse on, so that
// connections of a process gone, still closing, do not count) can bind
// `ip`:`port` now.
bool CanBind(int family, const char* ip, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
    len = sizeof *in6;
  }
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

bool ListeningAddressFree(const std::string& address) {
  for (const std::string& each : ListeningAddresses(address)) {
    const size_t colon = each.rfind(':');
    if (colon == std::string::npos) return true;
    int port = 0;
    const char* first = each.data() + colon + 1;
    const char* last = each.data() + each.size();
    if (std::from_chars(first, last, port).ptr != last || port <= 0 || port > 65535) return true;
    const std::string host = each.substr(0, colon);
    if (host == "127.0.0.1") {
      if (!CanBind(AF_INET, "127.0.0.1", port)) return false;
    } else if (host == "[::1]") {
      if (!CanBind(AF_INET6, "::1", port)) return false;
    } else {
      return true;
    }
  }
  return true;
}

bool ListenWhenFree(const std::function<std::vector<std::string>()>& listen, const ListenWait& wait) {
  const auto began = std::chrono::steady_clock::now();
  auto next_line = began + wait.remind;
  for (;;) {
    const std::vector<std::string> missing = listen();
    if (missing.empty()) return true;
    if (wait.stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_line) {
      LOG(WARNING) << absl::StrFormat(
          kListenWaiting, absl::StrJoin(missing, ", "),
          int64_t{std::chrono::duration_cast<std::chrono::seconds>(now - began).count()}, int64_t{wait.retry.count()});
      next_line = now + wait.remind;
    }
    utils::SleepFor(wait.retry, wait.stop);
    if (wait.stop.stop_requested()) return false;
  }
}

void AddExclusiveListeningPort(grpc::ServerBuilder& builder, const std::string& address, int* port) {
  // Every address reports the same port; when one cannot be bound the
  // server does not start.
  for (const std::string& each : ListeningAddresses(address)) {
    builder.AddListeningPort(each, grpc::InsecureServerCredentials(), port);
  }
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

namespace {

// gRPC's line for a listening port it could not add.
constexpr char kGrpcNoAddressAdded[] = "No address added out of total";

// The library's lines while a server starts: all but the one above, to the
// log with their own file and line.
void LogButNoAddressAdded(gpr_log_func_args* args) {
  if (args->message != nullptr && std::strstr(args->message, kGrpcNoAddressAdded) != nullptr) return;
  const google::LogSeverity severity =
      args->severity == GPR_LOG_SEVERITY_ERROR ? google::GLOG_ERROR : google::GLOG_INFO;
  google::LogMessage(args->file, args->line, severity).stream() << (args->message ? args->message : "");
}

}  // namespace

std::unique_ptr<grpc::Server> BuildAndStartServer(grpc::ServerBuilder& builder) {
  // The library has one log function for the process: servers that start
  // at once take turns, and the default is back once each has started.
  static std::mutex mu;
  std::lock_guard lock(mu);
  gpr_set_log_function(&LogButNoAddressAdded);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  gpr_set_log_function(nullptr);  // the library's default
  return server;
}

namespace {

absl::StatusOr<LocalGrpcServer> Start(std::unique_ptr<grpc::Service> service,
                                      std::unique_ptr<grpc::CallbackGenericService> generic, int port,
                                      const std::vector<GrpcChannelArg>& args, size_t memory_quota = 0) {
  const std::string address = absl::StrCat("localhost:", port);
  LocalGrpcServer out;
  grpc::ServerBuilder builder;
  AddExclusiveListeningPort(builder, address, &out.port);
  for (const GrpcChannelArg& arg : args) builder.AddChannelArgument(arg.name, arg.value);
  if (memory_quota > 0) {
    grpc::ResourceQuota quota(absl::StrCat("localhost:", port, " buffers"));
    quota.Resize(memory_quota);
    builder.SetResourceQuota(quota);
  }
  if (service) builder.RegisterService(service.get());
  if (generic) builder.RegisterCallbackGenericService(generic.get());
  out.server = BuildAndStartServer(builder);
  if (!out.server || out.port == 0) {
    out.server.reset();
    return absl::UnavailableError(absl::StrCat("cannot listen on ", address));
  }
  out.service = std::move(service);
  out.generic = std::move(generic);
  return out;
}

}  // namespace

absl::StatusOr<LocalGrpcServer> StartLocalGrpcServer(std::unique_ptr<grpc::Service> service, int port,
                                                     const std::vector<GrpcChannelArg>& args) {
  return Start(std::move(service), nullptr, port, args);
}

absl::StatusOr<LocalGrpcServer> StartLocalGenericGrpcServer(
    std::unique_ptr<grpc::CallbackGenericService> generic, int port, const std::vector<GrpcChannelArg>& args,
    size_t memory_quota) {
  return Start(nullptr, std::move(generic), port, args, memory_quota);
}

}  // namespace kuv::infra
