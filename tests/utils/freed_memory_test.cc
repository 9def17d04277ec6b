// Giving freed memory back: large blocks mapped for themselves whatever was
// freed before, and the returner's trims coalesced off the asking thread.

#include "utils/freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "utils/start_thread.h"

namespace {

using kuv::testing::WaitFor;
using kuv::utils::FreedMemoryReturner;
using namespace std::chrono_literals;

// Kept where the compiler cannot see that nobody reads it, so the blocks
// below are really taken and freed.
void* volatile g_block = nullptr;

void* Touched(size_t n) {
  void* p = std::malloc(n);
  std::memset(p, 1, n);
  g_block = p;
  return p;
}

// Left to itself the allocator raises its mapping threshold to a mapped
// block freed, so a later block of half that size would come from the heap
// and stay with the process once freed; mapped for itself, it goes back.
TEST(FreedMemory, LargeBlocksAreMappedWhateverWasFreedBefore) {
  kuv::utils::MapLargeBlocks();
  std::free(Touched(size_t{8} << 20));
  const size_t mapped = mallinfo2().hblks;
  void* half = Touched(size_t{4} << 20);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(half);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  // Below the threshold blocks stay the heap's.
  void* small = Touched(kuv::utils::kMappedFrom / 2);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  std::free(small);
}

// A burst of asks costs one trim after the delay and one trailing trim, then
// nothing until the next ask.
TEST(FreedMemory, TheReturnerCoalescesABurstOfAsks) {
  FreedMemoryReturner returner({.delay = 20ms, .every = 200ms, .trailing = 300ms});
  for (int i = 0; i < 1000; ++i) returner.Ask();
  EXPECT_TRUE(WaitFor([&] { return returner.TrimsForTest() >= 1; }));
  EXPECT_TRUE(WaitFor([&] { return returner.TrimsForTest() >= 2; }));
  // Nothing follows without an ask: more than a trailing time later the
  // count is the same.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(returner.TrimsForTest(), 2);
  returner.Ask();
  EXPECT_TRUE(WaitFor([&] { return returner.TrimsForTest() >= 4; }));
}

// Memory freed where nobody asks (blocks between blocks still held, so the
// allocator keeps them in its free lists) is given back once it adds up
// past the bound, without an ask.
TEST(FreedMemory, TheWatchTrimsWhatAddsUpUnasked) {
  FreedMemoryReturner returner({.watch_every = 20ms, .watch_over = size_t{2} << 20});
  constexpr size_t kBlock = 32 * 1024, kBlocks = 512;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(Touched(kBlock));
  const int64_t before = returner.TrimsForTest();
  for (size_t i = 0; i < kBlocks; i += 2) std::free(blocks[i]);
  EXPECT_TRUE(WaitFor([&] { return returner.TrimsForTest() > before; }));
  for (size_t i = 1; i < kBlocks; i += 2) std::free(blocks[i]);
}

// Without a thread of its own (the system out of threads when it was made)
// an ask trims nothing on the asking thread, which may be one that another
// waits for under its lock (a pool's ending thread); the trim stays owed, and
// an ask once threads can be had starts the thread again, which trims.
TEST(FreedMemory, AReturnerWhoseThreadCouldNotStartStartsItAtALaterAsk) {
  kuv::utils::FailThreadStartsForTest(1000);
  FreedMemoryReturner returner({.delay = 10ms, .every = 20ms, .trailing = 10s});
  returner.Ask();
  EXPECT_EQ(returner.TrimsForTest(), 0);
  kuv::utils::FailThreadStartsForTest(0);
  // An ask once threads can be had (and a try is due) starts the thread,
  // which makes the owed trim.
  EXPECT_TRUE(WaitFor([&] {
    returner.Ask();
    return returner.TrimsForTest() >= 1;
  }));
}

}  // namespace
