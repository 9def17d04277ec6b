// Pool sizing and script hashing: the pure parts of the redis clients.
#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <thread>

#include "infra/redis_client.h"
#include "infra/redis_scripts.h"

namespace {

// The size is 16 times the processors, capped at 256. The cap is met exactly at 16 processors: 15
// give 240, while 17 would give 272 and stay at 256.
TEST(RedisPoolSize, SixteenPerUsableProcessorAtMost256) {
  const struct {
    int processors;
    int size;
  } cases[] = {{1, 16}, {2, 32}, {15, 240}, {16, 256}, {17, 256}, {64, 256}};
  for (const auto& c : cases) EXPECT_EQ(kuv::infra::RedisPoolSizeFor(c.processors), c.size) << c.processors;
}

TEST(RedisPoolSize, DefaultFollowsTheCpuAffinity) {
  // Affinity is per thread: pin a fresh thread to one processor.
  std::promise<int> size;
  // The 0 passed to both affinity calls means the calling thread, so the pin ends with this thread
  // and the test's own thread keeps its mask.
  std::thread([&] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    // Processor 0 may be outside the allowed set, for instance in a container, so the lowest
    // allowed one is searched for.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    size.set_value(kuv::infra::GetDefaultRedisClientPoolSize());
  }).join();
  EXPECT_EQ(size.get_future().get(), 16);
}

TEST(Sha1Hex, LowerCaseHexOfTheSource) {
  EXPECT_EQ(kuv::infra::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(kuv::infra::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const kuv::infra::RedisScript script("return 1");
  EXPECT_EQ(script.source(), "return 1");
  EXPECT_EQ(script.sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

}  // namespace
