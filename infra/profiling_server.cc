/*
 * Serves a few plain-text pages about the running process from one background thread. Start binds
 * a loopback socket and hands it to Serve, a poll loop that accepts connections, collects each
 * request, has Answer and Page build the reply, and sends it piece by piece. The thread reads fd_
 * and stats_, so both are set before it starts, and the destructor joins it before closing the
 * socket.
 */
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
#include <deque>
#include <sstream>
#include <vector>

#include "utils/file.h"
#include "utils/start_thread.h"

namespace kuv::infra {
namespace {

constexpr char kStarted[] = "Profiling HTTP server started at port ";
constexpr char kCannotListen[] = "Profiling HTTP server cannot listen on localhost:";

// A file of /proc; empty when it cannot be read.
std::string ReadFile(const std::string& path) { return utils::ReadFile(path).value_or(""); }

// Content-Length counts bytes, so a body with NUL bytes arrives whole; "404 page not found\n"
// gives 19. A code other than 200 is worded "Not Found".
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
  // Non-blocking, so that the accept loop in Serve ends once no connection is waiting instead of
  // stalling the thread.
  s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  // Reads back the port really bound, which differs from the argument when that is 0.
  socklen_t len = sizeof addr;
  ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  const int bound = ntohs(addr.sin_port);
  // The raw pointer stays good when the unique_ptr is moved, as the object itself does not move.
  auto thread = utils::StartThread([raw = s.get()](std::stop_token stop) { raw->Serve(stop); });
  if (!thread.ok()) {
    // Nothing would answer on the port: it is given back.
    LOG(ERROR) << kCannotListen << bound << ": " << thread.status().message();
    ::close(s->fd_);
    s->fd_ = -1;
    return s;
  }
  // Set only once the thread runs, so port() stays 0 after either failure above.
  s->port_ = bound;
  s->thread_ = std::move(*thread);
  LOG(INFO) << kStarted << s->port_;
  return s;
}

ProfilingServer::~ProfilingServer() {
  thread_ = {};  // stops and joins
  // Closed after the join, because Serve still polls this descriptor until it returns.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// What a connection is given: its request line within kRequestTime of its
// accept, its answer taken within kAnswerTime. Connections are served side
// by side, so a peer that sends or reads slowly, or not at all, holds no
// one else's page; past kMaxOpen the oldest goes.
constexpr std::chrono::milliseconds kRequestTime{1000};
constexpr std::chrono::milliseconds kAnswerTime{2000};
constexpr size_t kMaxOpen = 64;
// Checked after each read of at most 2048 bytes, so a request can grow to 8191 + 2048 = 10239
// bytes before it is answered.
constexpr size_t kMaxRequest = 8192;

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;  // the answer, once the request is read
  size_t sent = 0;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

// "GET /debug/pprof/stats HTTP/1.1" yields the path "/debug/pprof/stats", compared whole: with
// "?x=1" behind it, it matches no page. An empty page, such as an unreadable /proc file, is
// answered with 404.
std::string ProfilingServer::Answer(const std::string& request) const {
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  if (method != "GET") return Response(404, "text/plain", "only GET is served\n");
  const std::string body = Page(path);
  return body.empty() ? Response(404, "text/plain", "404 page not found\n")
                      : Response(200, "text/plain; charset=utf-8", body);
}

void ProfilingServer::Serve(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::deque<Connection> open;  // oldest first
  std::vector<pollfd> polled;
  // Only marks the entry: erasing it here would shift the later ones away from their places in
  // polled.
  auto close_at = [&](size_t i) {
    ::close(open[i].fd);
    open[i].fd = -1;
  };
  while (!stop.stop_requested()) {
    // Entry 0 is the listening socket, so open[i] belongs to polled[i + 1] for the whole round.
    polled.assign(1, pollfd{fd_, POLLIN, 0});
    for (const Connection& c : open) polled.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    // Woken at least every 200 ms, so that the stop and the deadlines are
    // looked at.
    if (::poll(polled.data(), polled.size(), 200) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      // Past its deadline a connection goes, also one that still trickles.
      if (now >= c.deadline) {
        close_at(i);
        continue;
      }
      if (polled[i + 1].revents == 0) continue;
      // An answer has at least its headers, so an empty out means the request is still being read.
      if (!c.out.empty()) {
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends
        // the process. A partial send moves sent forward, and the next round goes on from there.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.sent == c.out.size()) close_at(i);
        continue;
      }
      char buf[2048];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) c.in.append(buf, static_cast<size_t>(n));
      // One request per connection; only its first line matters. A peer
      // that ends its side early is answered on what it sent.
      if (c.in.find("\r\n") != std::string::npos || c.in.size() >= kMaxRequest || (n == 0 && !c.in.empty())) {
        c.out = Answer(c.in);
        // The answer gets its own time: a request complete 900 ms after the accept may be sent
        // until about 2900 ms.
        c.deadline = now + kAnswerTime;
      } else if (n <= 0) {
        close_at(i);
      }
    }
    // Keeps the order of the rest, so the front is still the oldest.
    std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
    // Accepted last, since new connections have no entry in polled until the next round.
    if (polled[0].revents & POLLIN) {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        if (open.size() >= kMaxOpen) {
          ::close(open.front().fd);
          open.pop_front();
        }
        open.push_back(Connection{c, {}, {}, 0, Clock::now() + kRequestTime});
      }
    }
  }
  // Entries closed earlier were erased in their own round, so none is closed twice.
  for (const Connection& c : open) ::close(c.fd);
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
    // The lines are gathered first because the count goes above them; comm brings its own newline.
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
      // rfind from position 0 is a prefix test: "VmRSS:" and "Threads:" lines are kept, "Name:" is
      // not.
      if (l.rfind("Vm", 0) == 0 || l.rfind("Rss", 0) == 0 || l.rfind("Threads", 0) == 0) out << l << "\n";
    }
    return out.str();
  }
  // Runs on the serving thread, so the source must be callable from there, and a slow one holds up
  // every connection.
  if (path == "/debug/pprof/stats") return stats_ ? stats_() : std::string("no statistics\n");
  if (path == "/debug/pprof/profile" || path == "/debug/pprof/symbol" || path == "/debug/pprof/trace") {
    return "not available: no sampling profiler is built into this worker\n";
  }
  // Empty means no such page; Answer turns it into a 404.
  return "";
}

}  // namespace kuv::infra
