#include "utils/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using kuv::testing::WaitFor;
using kuv::utils::ElasticPool;
using kuv::utils::Strand;

// What a strand's items record, in the order they ran.
struct Ran {
  std::mutex mu;
  std::vector<std::string> order;
  void Add(const std::string& s) {
    std::lock_guard lock(mu);
    order.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return order;
  }
};

// An item that Dispatch runs on the calling thread knows it, and what it
// hands on with PostNext runs before what was queued meanwhile; items the
// pool runs are not on the caller's thread.
TEST(Strand, WorkHandedOnFromACallersThreadKeepsItsPlace) {
  ElasticPool pool;
  auto strand = std::make_shared<Strand>(pool);
  Ran ran;
  const std::thread::id caller = std::this_thread::get_id();
  strand->Dispatch([&] {
    EXPECT_TRUE(strand->InCaller());
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Queued by someone else while this item runs.
    strand->Post([&] {
      EXPECT_FALSE(strand->InCaller());
      ran.Add("later");
    });
    // This item's own continuation.
    strand->PostNext([&] {
      EXPECT_FALSE(strand->InCaller());
      ran.Add("continued");
    });
    ran.Add("first");
  });
  ASSERT_TRUE(WaitFor([&] { return ran.Get().size() == 3; }));
  EXPECT_EQ(ran.Get(), (std::vector<std::string>{"first", "continued", "later"}));

  // A strand busy on the pool queues a Dispatch behind what it runs.
  std::mutex gate;
  std::unique_lock hold(gate);
  strand->Post([&] {
    std::lock_guard wait(gate);
    ran.Add("busy");
  });
  strand->Dispatch([&] {
    EXPECT_FALSE(strand->InCaller());
    ran.Add("queued");
  });
  hold.unlock();
  ASSERT_TRUE(WaitFor([&] { return ran.Get().size() == 5; }));
  EXPECT_EQ(ran.Get()[3], "busy");
  EXPECT_EQ(ran.Get()[4], "queued");
}

// A burst of items that wait for each other makes the pool start a thread
// each; a steady trickle of short items after it keeps running on the few
// most recently idle threads, so the others end after the idle limit
// instead of each being woken in turn before its limit comes.
TEST(ElasticPool, ThreadsMadeForABurstEndUnderATrickleOfWork) {
  using namespace std::chrono_literals;
  constexpr int kBurst = 24;
  ElasticPool pool(1s);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return running == kBurst; });
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return running == kBurst; }));
  }
  EXPECT_EQ(pool.ThreadsForTest(), static_cast<size_t>(kBurst));

  // An item every 10 ms: each burst thread would be woken every quarter of
  // a second or so if the pool woke its idle threads in turn.
  std::atomic<int> done{0};
  int sent = 0;
  const bool few = WaitFor(
      [&] {
        EXPECT_TRUE(pool.Submit([&] { ++done; }));
        ++sent;
        std::this_thread::sleep_for(10ms);
        return pool.ThreadsForTest() <= 3;
      },
      20s);
  EXPECT_TRUE(few) << pool.ThreadsForTest() << " threads after " << sent << " items";
  EXPECT_TRUE(WaitFor([&] { return done.load() == sent; }));
}

// A burst's threads that end idle are joined by the ones that end after
// them, with no more work submitted (their stacks would stay until the
// next Submit), and each one that ends idle runs the pool's idle_end once;
// a thread stopped with the pool does not.
TEST(ElasticPool, ThreadsThatEndIdleAfterABurstAreJoinedAndEachToldOnce) {
  using namespace std::chrono_literals;
  constexpr int kBurst = 8;
  std::atomic<int> idle_ends{0};
  {
    ElasticPool pool(200ms, 0, "", [&] { ++idle_ends; });
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return running == kBurst; });
      }));
    }
    ASSERT_TRUE(WaitFor([&] { return idle_ends.load() == kBurst; }, 30s)) << idle_ends.load();
    // The last to end stays listed until something joins it.
    EXPECT_LE(pool.ThreadsForTest(), 1u);
  }
  EXPECT_EQ(idle_ends.load(), kBurst);

  std::atomic<int> stopped_ends{0};
  {
    ElasticPool pool(1h, 0, "", [&] { ++stopped_ends; });
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Submit([&] { ran = true; }));
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  }
  EXPECT_EQ(stopped_ends.load(), 0);
}

}  // namespace
