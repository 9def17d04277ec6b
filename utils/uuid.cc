#include "utils/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace kuv::utils {
namespace {

// Each thread draws its identifiers from a block of the secure random
// source's output instead of asking the source for every one: a call of the
// source costs several microseconds (its generator is re-seeded and its
// cipher set up per call), which a task-queue call paid twice before its
// task reached redis. The bytes are the source's output all the same.
constexpr size_t kBlockBytes = 4096;  // 256 identifiers

// A forked child starts with copies of the parent's blocks: without this it
// would hand out the same identifiers as its parent. Every fork makes the
// blocks of both sides stale.
std::atomic<uint64_t> fork_generation{0};
void ForkHappened() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  std::array<uint8_t, kBlockBytes> bytes;
  size_t used = kBlockBytes;
  uint64_t generation = 0;

  const uint8_t* Take16() {
    static const bool registered = [] {
      // Parent and child alike: the parent's block was copied too.
      return pthread_atfork(nullptr, &ForkHappened, &ForkHappened) == 0;
    }();
    (void)registered;
    const uint64_t now = fork_generation.load(std::memory_order_relaxed);
    if (used + 16 > bytes.size() || generation != now) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char err[256];
        ERR_error_string_n(ERR_get_error(), err, sizeof err);
        std::fprintf(stderr, "%s\n", err);
        std::exit(1);
      }
      used = 0;
      generation = now;
    }
    const uint8_t* out = bytes.data() + used;
    used += 16;
    return out;
  }
};

thread_local RandomBlock block;

}  // namespace

std::string Uuid4() {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), block.Take16(), b.size());
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // variant 10
  const std::string hex = absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return absl::StrCat(hex.substr(0, 8), "-", hex.substr(8, 4), "-", hex.substr(12, 4), "-", hex.substr(16, 4), "-",
                      hex.substr(20));
}

}  // namespace kuv::utils
