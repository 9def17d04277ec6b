// A message an SE sends on its proxy stream, as the proxy takes it: the
// bytes arrive in a gRPC byte buffer (here in two slices, so that the
// decoder's reads cross a slice boundary), are decoded, routed for the
// stream of SE "se-1", checked against the queues an SE may name, and
// rendered into the proxy's trace and tag lines.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/serpcproxy/serpcproxy.h"
#include "fuzz/common.h"
#include "se_proxy_rpc.pb.h"
#include "taskqueue.pb.h"

namespace sp = kuv::controller::serpcproxy;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t half = size / 2;
  grpc::Slice slices[] = {grpc::Slice(data, half), grpc::Slice(data + half, size - half)};
  grpc::ByteBuffer bytes(slices, size == 0 ? 1 : 2);
  absl::StatusOr<SeProxyMessage> message = sp::DecodeStreamMessage(&bytes);
  if (!message.ok()) return 0;
  const SeProxyMessage& m = *message;
  const sp::MessageRoute route = sp::RouteOf(m, "se-1");
  const TaskBase& t = m.task_base();
  sp::ContextTag tag{"handleRequest", t.request().method_name(), m.se_uuid(), m.queue_name(), t.uuid()};
  if (route == sp::MessageRoute::kAnswer) {
    tag.method = t.response().method_name();
    tag.task_uuid = t.response().request_uuid();
  }
  (void)tag.Print();
  (void)sp::SeProxyMessageToString(m);
  (void)sp::IsControllerQueue(m.queue_name());
  (void)sp::IsQueueOfSe(m.queue_name(), m.se_uuid());
  (void)sp::Fmt("%+v %s", {sp::LogSafe(m.se_uuid()), sp::LogSafe(m.queue_name())});
  return 0;
}
