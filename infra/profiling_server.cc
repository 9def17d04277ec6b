#include "infra/profiling_server.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "utils/file.h"

namespace kuv::infra {
namespace {

constexpr char kStarted[] = "Profiling HTTP server started at port ";
constexpr char kCannotListen[] = "Profiling HTTP server cannot listen on localhost:";

// A file of /proc; empty when it cannot be read.
std::string ReadFile(const std::string& path) { return utils::ReadFile(path).value_or(""); }

std::string Response(int code, const std::string& type, const std::string& body) {
  std::ostringstream r;
  r << "HTTP/1.0 " << code << (code == 200 ? " OK" : " Not Found") << "\r\nContent-Type: " << type
    << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
    << body;
  return r.str();
}

}  // namespace

std::unique_ptr<ProfilingServer> ProfilingServer::Start(int port, StatsSource stats) {
  std::unique_ptr<ProfilingServer> s(new ProfilingServer);
  s->stats_ = std::move(stats);
  s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->fd_, 16) != 0) {
    LOG(ERROR) << kCannotListen << port << ": " << std::strerror(errno);
    ::close(s->fd_);
    s->fd_ = -1;
    return s;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  LOG(INFO) << kStarted << s->port_;
  s->thread_ = std::jthread([raw = s.get()](std::stop_token stop) { raw->Serve(stop); });
  return s;
}

ProfilingServer::~ProfilingServer() {
  thread_ = {};  // stops and joins
  if (fd_ >= 0) ::close(fd_);
}

void ProfilingServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One request per connection; only its first line matters.
    std::string request;
    char buf[2048];
    pollfd cp{c, POLLIN, 0};
    while (request.find("\r\n") == std::string::npos && request.size() < 8192 && ::poll(&cp, 1, 1000) > 0) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    if (method != "GET") {
      out = Response(404, "text/plain", "only GET is served\n");
    } else {
      const std::string body = Page(path);
      out = body.empty() ? Response(404, "text/plain", "404 page not found\n")
                         : Response(200, "text/plain; charset=utf-8", body);
    }
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

std::string ProfilingServer::Page(const std::string& path) const {
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return "Profiles:\n"
           "  /debug/pprof/cmdline  the command line, arguments separated by NUL bytes\n"
           "  /debug/pprof/threads  the threads of the process\n"
           "  /debug/pprof/memory   memory use of the process\n"
           "  /debug/pprof/stats    runtime statistics (redis connection pools)\n"
           "  /debug/pprof/profile, /debug/pprof/symbol, /debug/pprof/trace: no sampling profiler is\n"
           "    built into this worker; use perf or valgrind on the process instead\n";
  }
  if (path == "/debug/pprof/cmdline") return ReadFile("/proc/self/cmdline");
  if (path == "/debug/pprof/threads") {
    std::ostringstream out;
    int count = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name = ReadFile(t.path().string() + "/comm");
      out << t.path().filename().string() << " " << name;
      ++count;
    }
    return "threads: " + std::to_string(count) + "\n" + out.str();
  }
  if (path == "/debug/pprof/memory") {
    std::istringstream status(ReadFile("/proc/self/status"));
    std::ostringstream out;
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("Vm", 0) == 0 || l.rfind("Rss", 0) == 0 || l.rfind("Threads", 0) == 0) out << l << "\n";
    }
    return out.str();
  }
  if (path == "/debug/pprof/stats") return stats_ ? stats_() : std::string("no statistics\n");
  if (path == "/debug/pprof/profile" || path == "/debug/pprof/symbol" || path == "/debug/pprof/trace") {
    return "not available: no sampling profiler is built into this worker\n";
  }
  return "";
}

}  // namespace kuv::infra
