// A database notification as a worker's receive loop takes it from a
// notification queue: the element's header (first line of the input) and
// the notify script's JSON payload (the rest) are decoded as the serving
// path decodes them, and the notification's names are turned into the
// table and the message types the notification infrastructure reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common.h"
#include "infra/notification_infra.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [header, payload] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  std::unique_ptr<TaskBase> task = kuv::infra::DecodeTask(header, payload, "notify-kuv-worker:vs-node-1", "fuzz");
  if (task == nullptr) return 0;
  (void)kuv::infra::TaskBaseToString(task.get());
  if (task->type() != TASK_TYPE_DB_NOTIFICATION) return 0;
  const kuv::infra::AnnouncedNotification announced = kuv::infra::AnnouncedBy(task->db_notification());
  // A delete reads no object.
  if (task->db_notification().method() == 2 &&
      (announced.config_type != nullptr || announced.runtime_type != nullptr)) {
    __builtin_trap();
  }
  return 0;
}
