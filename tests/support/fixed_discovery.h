// A task-queue discovery for tests: one node, 127.0.0.1, whose task-queue
// shards listen on fixed ports. Tests that use it link kuv_infra.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/taskqueue.h"

namespace kuv::testing {

class FixedDiscovery : public infra::TaskqueueDiscovery {
 public:
  explicit FixedDiscovery(std::vector<std::string> ports) : ports_(std::move(ports)) {}
  explicit FixedDiscovery(int port) : ports_{std::to_string(port)} {}

  infra::ServiceNodes GetServiceNodes(std::string_view) override { return {{"node-1"}, {"127.0.0.1"}, ports_}; }
  std::string GetIpOfServiceMaster(std::string_view) override { return "127.0.0.1"; }

 private:
  std::vector<std::string> ports_;
};

}  // namespace kuv::testing
