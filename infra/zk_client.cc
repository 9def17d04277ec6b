/*
 * Opens a ZooKeeper session through the C client and lists a node's children over it, turning
 * failures into statuses. The session handle lives as long as the ZkClient, whose destructor
 * closes it.
 */
#include "infra/zk_client.h"

#include <glog/logging.h>
#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "absl/strings/str_cat.h"

namespace kuv::infra {
namespace {

// The C client's own messages: warnings and errors only, into our log.
void LogFromClient(const char* message) { LOG(WARNING) << "zookeeper: " << message; }

// The level is global to the C client, so setting it once per process is enough.
void QuietClientLog() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

// Session events need no action: every request reports its own failure.
void IgnoreEvents(zhandle_t*, int, int, const char*, void*) {}

}  // namespace

absl::StatusOr<std::unique_ptr<ZkClient>> ZkClient::Open(std::string_view servers,
                                                         std::chrono::milliseconds session_timeout) {
  QuietClientLog();
  const std::string hosts(servers);
  // Cleared so that the message below cannot report an errno left by an earlier call.
  errno = 0;
  // The client connects in the background: a handle here means that a session was begun, not that
  // a server has answered.
  zhandle_t* zh = zookeeper_init2(hosts.c_str(), &IgnoreEvents, static_cast<int>(session_timeout.count()),
                                  nullptr, nullptr, 0, &LogFromClient);
  if (zh == nullptr) {
    return absl::UnavailableError(absl::StrCat("zookeeper ", hosts, ": ",
                                               errno != 0 ? std::strerror(errno) : "cannot start a session"));
  }
  return std::unique_ptr<ZkClient>(new ZkClient(zh));
}

ZkClient::~ZkClient() { zookeeper_close(zh_); }

absl::StatusOr<std::vector<std::string>> ZkClient::GetChildren(std::string_view path) {
  const std::string p(path);
  String_vector children{};
  const int rc = zoo_get_children(zh_, p.c_str(), 0, &children);
  if (rc != ZOK) return absl::UnavailableError(absl::StrCat("zookeeper: children of ", p, ": ", zerror(rc)));
  std::vector<std::string> out;
  out.reserve(children.count);
  for (int i = 0; i < children.count; ++i) out.emplace_back(children.data[i]);
  // The C client allocated the vector and its strings; they may go now because the loop copied
  // each name.
  deallocate_String_vector(&children);
  return out;
}

}  // namespace kuv::infra
