// Cluster state as the worker reads it from the cluster-state redis, the
// datastore's lock store, the script store and ZooKeeper, decoded as its
// readers decode it. The input's first byte picks what the rest is:
//   0  a service's command ("service_command" of a service), as JSON text
//   1  a member list ("CLUSTER_MEMBERS_..."), as JSON text
//   2  the lock script's reply, a string reply; 3 the same as a status reply
//   4  the script store's index of the task queue's scripts
//   5  the children of ZooKeeper's root, one per line, searched for the
//      cluster uuid
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "fuzz/common.h"
#include "infra/cluster_nodes.h"
#include "infra/cluster_watcher.h"
#include "infra/datastore.h"
#include "infra/redis_client.h"
#include "infra/service_state_info.h"
#include "infra/taskqueue.h"
#include "lua_scripts.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kuv::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)kuv::infra::ParseServiceCommand("datastore_cache", text);
      break;
    case 1:
      (void)kuv::infra::ParseNodeList(text);
      break;
    case 2:
    case 3: {
      kuv::infra::RedisReply reply;
      reply.kind = data[0] % 6 == 2 ? kuv::infra::RedisReply::Kind::kString : kuv::infra::RedisReply::Kind::kStatus;
      reply.str = std::string(text);
      (void)kuv::infra::DecodeLockReply(reply);
      break;
    }
    case 4: {
      absl::StatusOr<LuaScripts> index = kuv::infra::DecodeScriptIndex(text);
      if (index.ok()) {
        for (const LuaScript& s : index->scripts()) (void)("script:" + s.name());
      }
      break;
    }
    default: {
      const std::vector<std::string> children = absl::StrSplit(absl::string_view(text.data(), text.size()), '\n');
      const std::string uuid = kuv::infra::ClusterUuidFromChildren(children);
      if (!uuid.empty() && !uuid.starts_with("cluster")) __builtin_trap();
      break;
    }
  }
  return 0;
}
