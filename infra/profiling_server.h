// The run-time profiling pages of a worker, served over HTTP on the local
// host only ("localhost:<port>"): what the C++ runtime can honestly report
// about the process (command line, threads, memory, redis pool statistics).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kuv::infra {

class ProfilingServer {
 public:
  // Extra text for the "stats" page (e.g. redis pool statistics).
  using StatsSource = std::function<std::string()>;

  // Listens on 127.0.0.1:port, then logs "Profiling HTTP server started at
  // port <port>" and serves on a thread of its own, one GET a connection,
  // every connection side by side (a request must come within a second, an
  // answer be taken within two; at most 64 open, the oldest let go). When
  // it cannot listen, or its thread cannot start, it logs one error line
  // with the port and the reason and does nothing more; the worker goes on
  // without profiling pages.
  static std::unique_ptr<ProfilingServer> Start(int port, StatsSource stats = {});
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // The port it listens on (for port 0, the one chosen), or 0 when it is not
  // listening.
  int port() const { return port_; }

 private:
  ProfilingServer() = default;
  void Serve(std::stop_token stop);
  std::string Page(const std::string& path) const;
  // The whole HTTP answer to a request.
  std::string Answer(const std::string& request) const;

  int fd_ = -1;
  int port_ = 0;
  StatsSource stats_;
  std::jthread thread_;
};

}  // namespace kuv::infra
