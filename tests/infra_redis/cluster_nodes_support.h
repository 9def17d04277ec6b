// Test support for the cluster-state tests: a root prefix of its own with
// the cluster's files, and controller nodes as redis servers on loopback
// addresses that share one port (the cluster-state port of every node).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/paths.h"
#include "infra/redis_client.h"
#include "tests/support/servers.h"

namespace kuv::redis_test {

// A temp dir used as the root prefix while in scope.
class TempRoot {
 public:
  TempRoot() {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kuv-redis-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Also when the test ends the process (an exit that skips destructors).
    testing::RemoveAtExit(dir_);
    infra::SetRootPrefixForTest(dir_.string());
  }
  ~TempRoot() {
    infra::SetRootPrefixForTest("");
    std::filesystem::remove_all(dir_);
  }
  // Writes text to the system path `path` under the root.
  void Write(const std::string& path, const std::string& text) const {
    const std::filesystem::path p = dir_ / path.substr(1);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Remove(const std::string& path) const { std::filesystem::remove(dir_ / path.substr(1)); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline const char kNodeFile[] = "/var/lib/kuv/etc/zk_servers.txt";

// Redis servers on 127.0.0.1, 127.0.0.2, ... all on one port, publishing
// keyspace events. Empty when no common port could be had.
inline std::vector<std::unique_ptr<testing::RedisServer>> StartNodes(int count) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::unique_ptr<testing::RedisServer>> nodes;
    std::string error;
    int port = 0;
    for (int i = 1; i <= count; ++i) {
      testing::RedisServer::Options options;
      options.bind = "127.0.0." + std::to_string(i);
      options.port = port;
      options.config = {"notify-keyspace-events KA", "enable-debug-command yes"};
      auto server = testing::RedisServer::Start(options, &error);
      if (server == nullptr) break;
      port = server->port();
      nodes.push_back(std::move(server));
    }
    if (static_cast<int>(nodes.size()) == count) return nodes;
  }
  return {};
}

// A client on a node with short settings, for seeding and checking.
inline std::shared_ptr<infra::RedisClient> Seeder(const testing::RedisServer& server) {
  infra::RedisClientOptions options;
  options.pool_size = 4;
  options.read_timeout = std::chrono::milliseconds(2000);
  return std::make_shared<infra::RedisClient>(server.host(), server.port(), options);
}

// A service command as the cluster writes it.
inline std::string Command(const std::string& leader, const std::vector<std::string>& followers,
                           const std::vector<std::string>& processes, const std::string& instruction = "up") {
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
    return out + "]";
  };
  return "{\"leader\":\"" + leader + "\",\"followers\":" + list(followers) +
         ",\"processes\":" + list(processes) + ",\"instruction\":\"" + instruction + "\"}";
}

}  // namespace kuv::redis_test
