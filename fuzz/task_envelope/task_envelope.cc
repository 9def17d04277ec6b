// A task as a worker's receive loop takes it from its queue: the element's
// header (first line of the input) and payload (the rest) are decoded as
// the serving path decodes them, and a request is then handed to the
// registry's service, which parses its request bytes (the request's own
// serialization followed by its description) into the method's type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"

namespace {

// The service's own methods: every call fails as unimplemented after its
// request has parsed, which is all the decoding needs.
class Serving : public ::TestRpcService {};

constexpr char kQueue[] = "test_rpc";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::rpc::RegisterService("TestRpcService", {kQueue}, std::make_shared<Serving>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [header, payload] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  std::unique_ptr<TaskBase> task = kuv::infra::DecodeTask(header, payload, kQueue, "fuzz");
  if (task == nullptr) return 0;
  (void)kuv::infra::TaskBaseToString(task.get());
  if (task->type() == TASK_TYPE_DB_NOTIFICATION) return 0;
  std::optional<kuv::rpc::Service> entry = kuv::rpc::LoadQueue(kQueue);
  if (!entry) return 0;
  (void)entry->CallMethod(task->request().method_name(), task->request().request_data());
  return 0;
}
