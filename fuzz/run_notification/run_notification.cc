// A change notification as the runtime notification writer takes it: the
// first line of the input is the notify task's header, the second its
// payload (as the db_notification target reads them), the rest the stored
// object's bytes as the datastore returns them. The task is decoded as the
// receive loop decodes it, the notification made of what it announces, its
// object parsed into the announced config and runtime types as the
// datastore's read parses it, and the writer's handler for its table run,
// in a worker whose database is down (no credentials under its root): the
// writer's own checks, routing and derivations before a write are what is
// tried.
#include <google/protobuf/message.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/runnotifications/runnotifications.h"
#include "fuzz/common.h"
#include "infra/envelope.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/taskqueue.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "taskqueue.pb.h"

namespace rn = kuv::controller::runnotifications;

namespace {

rn::Writer* writer = nullptr;

// The stored part parsed into a new message of the announced type; null
// when no type is announced, the part is empty or does not parse (the
// datastore's read fails then, and no handler runs).
bool Parse(std::string_view bytes, const google::protobuf::Descriptor* type,
           std::shared_ptr<google::protobuf::Message>* into) {
  if (type == nullptr || bytes.empty()) return true;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::shared_ptr<google::protobuf::Message> m(prototype->New());
  if (!kuv::infra::ProtobufParse(bytes, m.get()).ok()) return false;
  *into = std::move(m);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("runnotif");
  kuv::ext::Init();
  kuv::models::Init();
  // With the database down, a change that reaches its write would wait for
  // it (outside a pool, on this thread) however long it stays away: as a
  // stopping writer does, it is left unacknowledged for the next run.
  writer = new rn::Writer(nullptr, rn::Writer::Options{.workers = 1, .capacity = 2});
  writer->StopTrying();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [header, rest] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  const auto [payload, object] = kuv::fuzz::SplitFirstLine(rest);
  std::unique_ptr<TaskBase> task =
      kuv::infra::DecodeTask(header, payload, "notify-kuv-worker:runnotifications-node-1", "fuzz");
  if (task == nullptr || task->type() != TASK_TYPE_DB_NOTIFICATION) return 0;
  kuv::infra::AnnouncedNotification a = kuv::infra::AnnouncedBy(task->db_notification());
  kuv::infra::Notification& n = a.notification;
  if (!Parse(object, a.config_type, &n.config) || !Parse(object, a.runtime_type, &n.runtime)) return 0;
  if (n.type != "DELETE") {
    if (n.config == nullptr && n.runtime == nullptr) return 0;  // "pb and runtime are nil"
    if (n.config == nullptr) n.is_runtime = true;
  }
  // Held apart from this input's frame: nothing may acknowledge into it
  // once the input has gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const uint64_t owed_before = writer->LeftOwed();
  writer->Handle(n, [done] { done->store(true); });
  // Every way out of a handler acknowledges the task, but for a change left
  // for the next run.
  if (!done->load() && writer->LeftOwed() == owed_before) __builtin_trap();
  return 0;
}
