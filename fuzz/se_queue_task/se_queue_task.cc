// An entry of the dequeue reply on an SE's queue as the SE RPC proxy takes
// it from redis: the entry ({header, payload, uuid, now_ms}) is decoded into
// the task handed on, with its age in the store's clock, or into nothing and
// the uuid under which it is dropped.
//
// The input's first byte gives the entry's shape: bits 0-1 its element
// count (2 or 3; 0 and 1 give an entry that is no array), bits 2-4 make
// the header, payload or uuid an integer instead of a string, bit 5 adds
// the store's time as a fourth element (to an entry of 3), bit 6 makes that
// a string instead of an integer. The rest is the header, the payload, the
// uuid and the store's time, each a two-byte length (big-endian) and that
// many bytes; the time's integer is its first eight bytes, big-endian.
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
  std::string parts[4];
  for (std::string& p : parts) p = std::string(kuv::fuzz::TakeLengthPrefixed(&rest));

  redisReply elements[4] = {};
  redisReply* pointers[4];
  for (int i = 0; i < 4; ++i) {
    const bool integer = i < 3 ? (shape & (4 << i)) != 0 : (shape & 0x40) == 0;
    long long value = 7;
    if (i == 3) {
      uint64_t bits = 0;
      for (size_t b = 0; b < 8 && b < parts[i].size(); ++b) bits = bits << 8 | static_cast<uint8_t>(parts[i][b]);
      value = static_cast<long long>(bits);
    }
    elements[i].type = integer ? REDIS_REPLY_INTEGER : REDIS_REPLY_STRING;
    elements[i].integer = integer ? value : 0;
    elements[i].str = integer ? nullptr : parts[i].data();
    elements[i].len = integer ? 0 : parts[i].size();
    pointers[i] = &elements[i];
  }
  redisReply entry = {};
  size_t count = shape & 3;
  if (count == 3 && (shape & 0x20) != 0) count = 4;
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
  // A task handed on is never dropped as well; an age is never below zero,
  // and none comes without a task.
  if (popped.task != nullptr && !popped.drop_uuid.empty()) __builtin_trap();
  if (popped.queued_for.has_value() && (popped.task == nullptr || popped.queued_for->count() < 0)) __builtin_trap();
  if (popped.task != nullptr) (void)kuv::infra::TaskBaseToString(popped.task.get());
  return 0;
}
