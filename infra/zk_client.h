// ZkClient: a session with the controller cluster's ZooKeeper ensemble
// (the multi-threaded C client), used for the few reads the worker makes
// there.
//
// Thread-safe: the C client serialises requests itself. The session is
// closed when the client is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

typedef struct _zhandle zhandle_t;  // the C client's handle

namespace kuv::infra {

class ZkClient {
 public:
  // Starts a session with the servers ("host:port,host:port,..."); the
  // connection itself is made in the background.
  static absl::StatusOr<std::unique_ptr<ZkClient>> Open(std::string_view servers,
                                                        std::chrono::milliseconds session_timeout);
  ~ZkClient();
  ZkClient(const ZkClient&) = delete;
  ZkClient& operator=(const ZkClient&) = delete;

  // The names of the children of path, in the order the server lists them.
  absl::StatusOr<std::vector<std::string>> GetChildren(std::string_view path);

 private:
  explicit ZkClient(zhandle_t* zh) : zh_(zh) {}
  zhandle_t* zh_;
};

}  // namespace kuv::infra
