#include "utils/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "tests/support/wait.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::utils::Channel;
using kuv::utils::ChannelStatus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, QueuesInOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Push(1));
  EXPECT_TRUE(ch.Push(2));
  EXPECT_TRUE(ch.Push(3));
  EXPECT_EQ(ch.Length(), 3u);
  EXPECT_EQ(ch.Pop(), 1);
  ch.Close();
  ch.Close();                 // idempotent
  EXPECT_FALSE(ch.Push(4));   // refused once closed
  EXPECT_EQ(ch.Pop(), 2);     // what was queued before still comes out
  EXPECT_EQ(ch.Pop(), 3);
  EXPECT_EQ(ch.Pop(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(ch.PopUntil(out, Clock::now() + 1s), ChannelStatus::kClosed);
  EXPECT_EQ(ch.Length(), 0u);
}

TEST(Channel, TimedOperationsGiveUpAtTheDeadline) {
  Channel<std::unique_ptr<int>> ch(1);
  std::optional<std::unique_ptr<int>> out;

  auto start = Clock::now();
  EXPECT_EQ(ch.PopUntil(out, start + 50ms), ChannelStatus::kTimedOut);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(out.has_value());

  auto first = std::make_unique<int>(1);
  EXPECT_EQ(ch.PushUntil(first, Clock::now() + 1s), ChannelStatus::kOk);
  EXPECT_EQ(first, nullptr);  // moved into the channel

  auto second = std::make_unique<int>(2);
  start = Clock::now();
  EXPECT_EQ(ch.PushUntil(second, start + 50ms), ChannelStatus::kTimedOut);
  EXPECT_GE(Clock::now() - start, 50ms);
  ASSERT_NE(second, nullptr);  // a refused item stays with the caller
  EXPECT_EQ(*second, 2);

  EXPECT_EQ(ch.PopUntil(out, Clock::now()), ChannelStatus::kOk);  // ready: no wait needed
  EXPECT_EQ(**out, 1);
  ch.Close();
  EXPECT_EQ(ch.PushUntil(second, Clock::now() + 1s), ChannelStatus::kClosed);
  EXPECT_NE(second, nullptr);
}

// Each row blocks a thread in the channel and wakes it another way.
TEST(Channel, BlockedCallsWake) {
  kuv::testing::Watchdog dog("BlockedCallsWake", 20s);
  struct Row {
    const char* name;
    bool fill_first;                                // block a push instead of a pop
    std::function<void(Channel<int>&, std::stop_source&)> wake;
    std::optional<int> want_pop;                    // for blocked pops
    bool want_push;                                 // for blocked pushes
  };
  const std::vector<Row> rows = {
      {"pop woken by a push", false, [](Channel<int>& c, std::stop_source&) { c.Push(7); }, 7, false},
      {"pop woken by close", false, [](Channel<int>& c, std::stop_source&) { c.Close(); }, std::nullopt, false},
      {"pop woken by a stop request", false, [](Channel<int>&, std::stop_source& s) { s.request_stop(); },
       std::nullopt, false},
      {"push woken by a pop", true, [](Channel<int>& c, std::stop_source&) { EXPECT_EQ(c.Pop(), 1); }, {}, true},
      {"push woken by close", true, [](Channel<int>& c, std::stop_source&) { c.Close(); }, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Channel<int> ch(1);
    std::stop_source stop;
    if (row.fill_first) {
      ASSERT_TRUE(ch.Push(1));
    }
    std::atomic<bool> returned = false;
    std::optional<int> popped;
    bool pushed = false;
    std::jthread blocked([&] {
      if (row.fill_first) {
        pushed = ch.Push(2);
      } else {
        popped = ch.Pop(stop.get_token());
      }
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "returned before it was woken";
    row.wake(ch, stop);
    blocked.join();
    if (row.fill_first) {
      EXPECT_EQ(pushed, row.want_push);
    } else {
      EXPECT_EQ(popped, row.want_pop);
    }
  }
}

TEST(Channel, StopWinsOverQueuedItems) {
  Channel<int> ch(2);
  ch.Push(1);
  std::stop_source stop;
  stop.request_stop();
  std::optional<int> out;
  EXPECT_EQ(ch.PopUntil(out, Clock::time_point::max(), stop.get_token()), ChannelStatus::kStopped);
  EXPECT_EQ(ch.Length(), 1u);  // left for other consumers
}

TEST(Channel, CapacityZeroHandsOver) {
  kuv::testing::Watchdog dog("CapacityZeroHandsOver", 20s);
  Channel<int> ch(0);

  // Nobody takes the item: the timed push gives it back and leaves nothing.
  int item = 5;
  EXPECT_EQ(ch.PushUntil(item, Clock::now() + 30ms), ChannelStatus::kTimedOut);
  EXPECT_EQ(item, 5);
  EXPECT_EQ(ch.Length(), 0u);

  // Push returns only after a consumer took the item.
  std::atomic<bool> taken = false;
  std::atomic<bool> push_returned = false;
  std::jthread producer([&] {
    EXPECT_TRUE(ch.Push(9));
    EXPECT_TRUE(taken);
    push_returned = true;
  });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return ch.Length() == 1u; }));
  EXPECT_FALSE(push_returned);
  taken = true;
  EXPECT_EQ(ch.Pop(), 9);
  producer.join();
  EXPECT_TRUE(push_returned);
}

// Many producers and consumers: every item arrives exactly once, and the items
// of one producer leave in the order that producer queued them.
TEST(Channel, ConcurrentProducersAndConsumersLoseNothing) {
  kuv::testing::Watchdog dog("ConcurrentProducersAndConsumersLoseNothing", 60s);
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 8;
    constexpr int kConsumers = 4;
    const int per_producer = capacity == 0 ? 500 : 5000;
    Channel<std::pair<int, int>> ch(capacity);
    std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
    {
      std::vector<std::jthread> consumers;
      // Closed before the consumers are joined however the block ends (a
      // producer that cannot start): they would wait in Pop for good.
      absl::Cleanup close = [&] { ch.Close(); };
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
          while (auto item = ch.Pop()) got[c].push_back(*item);
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(ch.Push({p, i}));
          });
        }
      }  // producers joined
    }  // closed; consumers drained and joined
    std::vector<std::vector<int>> seen(kProducers, std::vector<int>(per_producer, 0));
    for (const auto& list : got) {
      std::vector<int> last(kProducers, -1);
      for (auto [p, i] : list) {
        ++seen[p][i];
        EXPECT_GT(i, last[p]) << "producer " << p << " reordered";
        last[p] = i;
      }
    }
    for (int p = 0; p < kProducers; ++p) {
      EXPECT_EQ(std::count(seen[p].begin(), seen[p].end(), 1), per_producer) << "producer " << p;
    }
  }
}

}  // namespace
