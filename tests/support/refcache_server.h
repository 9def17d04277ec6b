// RefCacheServer: the project's reference-cache server (kuv-refcache) for
// integration tests, on a free loopback port, as a direct child that dies
// with the test process. Single-threaded like the other server classes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/servers.h"

namespace kuv::testing {

class RefCacheServer {
 public:
  struct Options {
    std::string binary{};  // path of kuv-refcache
    int port = 0;        // 0: a free port
  };

  // Starts the server and waits until it answers PING. Null with *error set
  // when it cannot.
  static std::unique_ptr<RefCacheServer> Start(const Options& options, std::string* error);
  ~RefCacheServer();
  RefCacheServer(const RefCacheServer&) = delete;
  RefCacheServer& operator=(const RefCacheServer&) = delete;

  void Stop();
  bool Ping() const;
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& log_file() const { return log_file_; }

 private:
  RefCacheServer() = default;

  Options options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string log_file_;
  ServerProcess process_;
};

}  // namespace kuv::testing
