// An entry of the dequeue reply on an SE's queue as the SE RPC proxy takes
// it from redis: the entry ({header, payload, uuid}) is decoded into the
// task handed on, or into nothing and the uuid under which it is dropped.
//
// The input's first byte gives the entry's shape: bits 0-1 its element
// count (2 or 3; 0 and 1 give an entry that is no array), bits 2-4 make
// the header, payload or uuid an integer instead of a string. The rest is
// the header, the payload and the uuid, each a two-byte length (big-endian)
// and that many bytes.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/serpcproxy/pop_hub.h"
#include "fuzz/common.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"

namespace sp = kuv::controller::serpcproxy;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  std::string_view rest = kuv::fuzz::AsText(data + 1, size - 1);
  // Copies of their own, so that a read beyond one is seen.
  std::string parts[3];
  for (std::string& p : parts) p = std::string(kuv::fuzz::TakeLengthPrefixed(&rest));

  redisReply elements[3] = {};
  redisReply* pointers[3];
  for (int i = 0; i < 3; ++i) {
    const bool integer = (shape & (4 << i)) != 0;
    elements[i].type = integer ? REDIS_REPLY_INTEGER : REDIS_REPLY_STRING;
    elements[i].integer = integer ? 7 : 0;
    elements[i].str = integer ? nullptr : parts[i].data();
    elements[i].len = integer ? 0 : parts[i].size();
    pointers[i] = &elements[i];
  }
  redisReply entry = {};
  const size_t count = shape & 3;
  if (count >= 2) {
    entry.type = REDIS_REPLY_ARRAY;
    entry.elements = count;
    entry.element = pointers;
  } else {
    entry.type = REDIS_REPLY_STRING;
    entry.str = parts[0].data();
    entry.len = parts[0].size();
  }
  sp::PoppedSeTask popped = sp::DecodePoppedSeTask(&entry, "se-queue:se-1", "fuzz");
  // A task handed on is never dropped as well.
  if (popped.task != nullptr && !popped.drop_uuid.empty()) __builtin_trap();
  if (popped.task != nullptr) (void)kuv::infra::TaskBaseToString(popped.task.get());
  return 0;
}
