#include "tests/support/refcache_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kuv::testing {

std::unique_ptr<RefCacheServer> RefCacheServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<RefCacheServer> s(new RefCacheServer);
  s->options_ = options;
  s->dir_ = MakeTestDir("kuv-refcache-", error);
  if (s->dir_.empty()) return nullptr;
  s->log_file_ = s->dir_ + "/refcache.log";
  // A port chosen free can be taken before the server binds it: a server
  // that exits at start on a chosen port is tried again on another.
  constexpr int kTries = 4;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    s->port_ = options.port != 0 ? options.port : FreeLoopbackPort(s->host_);
    if (s->port_ == 0) {
      *error = "no free loopback port for kuv-refcache";
      return nullptr;
    }
    ServerProcess::Spec spec{options.binary, {"--bind", s->host_, "--port", std::to_string(s->port_)},
                             s->log_file_, s->dir_, false};
    if (!s->process_.Spawn(spec, error)) return nullptr;
    for (int i = 0; i < 100; ++i) {
      if (s->Ping()) {
        error->clear();
        return s;
      }
      if (!s->process_.Alive()) break;
      s->process_.Pause(std::chrono::milliseconds(50));
    }
    *error = "kuv-refcache on port " + std::to_string(s->port_) + " did not answer; log " + s->log_file_;
    if (s->process_.Alive() || options.port != 0) return nullptr;
  }
  return nullptr;
}

RefCacheServer::~RefCacheServer() {
  Stop();
  RemoveTestDir(dir_);
}

void RefCacheServer::Stop() { process_.Stop(SIGTERM, std::chrono::seconds(5)); }

bool RefCacheServer::Ping() const {
  return Exchange(host_, port_, "PING\r\n", std::chrono::milliseconds(500)) == "+PONG\r\n";
}

}  // namespace kuv::testing
