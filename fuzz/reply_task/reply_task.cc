// A reply task as a caller pops it from its response queue: the popped
// bytes are decoded into the task, rendered as the debug text, and the
// reply data it carries is parsed (its serialization followed by its
// description) into the caller's reply type, as the task queue's callers
// do. The input's first byte picks the caller's reply type.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/common.h"
#include "infra/envelope.h"
#include "infra/taskqueue.h"
#include "rpc_common.pb.h"
#include "taskqueue.pb.h"
#include "test.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  absl::StatusOr<std::unique_ptr<TaskBase>> task = kuv::infra::DecodeReplyTask(kuv::fuzz::AsText(data + 1, size - 1));
  if (!task.ok()) return 0;
  (void)kuv::infra::TaskBaseToString(task->get());
  const std::string& bytes = (*task)->response().response_data();
  PingRsp ping;
  RPCResponse rpc;
  google::protobuf::Message* reply = (pick & 1) != 0 ? static_cast<google::protobuf::Message*>(&rpc) : &ping;
  if (kuv::infra::ProtobufParse(bytes, reply).ok()) (void)kuv::infra::ProtobufSerialize(reply);
  return 0;
}
