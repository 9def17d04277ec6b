#include "utils/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tests/support/watchdog.h"
#include "utils/fair_worker_pool.h"
#include "utils/keyed_worker_pool.h"

namespace {

using kuv::utils::FairWorkerPool;
using kuv::utils::Fnv1a32;
using kuv::utils::KeyedWorkerPool;
using kuv::utils::MakeKeyedWorkerPool;
using kuv::utils::MakeWorkerPool;
using kuv::utils::WorkerPool;
using namespace std::chrono_literals;
using kuv::testing::WaitFor;

// A gate that work items wait at until the test opens it.
class Gate {
 public:
  void Wait() { opened_.wait(); }
  void Open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};


TEST(WorkerPool, OneWorkerRunsItemsInOrder) {
  kuv::testing::Watchdog dog("OneWorkerRunsItemsInOrder", 20s);
  std::vector<int> ran;  // one worker: only it writes
  auto pool = MakeWorkerPool(1, 4);
  for (int i = 0; i < 200; ++i) pool->DoWork([&ran, i] { ran.push_back(i); });
  pool->DoWork(nullptr);  // skipped
  pool->DoWork([&ran] { ran.push_back(200); });
  pool->Close();
  ASSERT_EQ(ran.size(), 201u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(ran[i], i);
}

TEST(WorkerPool, DoWorkWaitsWhileFullAndLengthCountsWaitingItems) {
  kuv::testing::Watchdog dog("DoWorkWaitsWhileFull", 20s);
  auto pool = MakeWorkerPool(1, 2);
  Gate gate;
  std::atomic<bool> first_started = false;
  pool->DoWork([&] {
    first_started = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitFor([&] { return first_started.load(); }));
  EXPECT_EQ(pool->Length(), 0u);  // the running item is not counted
  pool->DoWork([] {});
  pool->DoWork([] {});
  EXPECT_EQ(pool->Length(), 2u);

  std::atomic<bool> third_queued = false;
  std::jthread producer([&] {
    pool->DoWork([] {});
    third_queued = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_queued) << "DoWork returned although the queue was full";
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return third_queued.load(); }));
  producer.join();
  pool->Close();
  EXPECT_EQ(pool->Length(), 0u);
}

TEST(WorkerPool, CloseRunsWhatWasQueuedAndRefusesMore) {
  kuv::testing::Watchdog dog("CloseRunsWhatWasQueued", 20s);
  std::atomic<int> ran = 0;
  auto pool = MakeWorkerPool(3, 100);
  for (int i = 0; i < 100; ++i) {
    pool->DoWork([&ran] {
      std::this_thread::sleep_for(100us);
      ++ran;
    });
  }
  pool->Close();
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(pool->Length(), 0u);
  EXPECT_FALSE(pool->DoWork([&ran] { ++ran; }));
  pool->Close();  // idempotent
  EXPECT_EQ(ran, 100);
}

TEST(WorkerPool, RunsAtMostOneItemPerWorkerAtOnce) {
  kuv::testing::Watchdog dog("RunsAtMostOneItemPerWorker", 20s);
  std::atomic<int> running = 0;
  std::atomic<int> peak = 0;
  auto pool = MakeWorkerPool(4, 8);
  for (int i = 0; i < 200; ++i) {
    pool->DoWork([&] {
      int now = ++running;
      int p = peak;
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(200us);
      --running;
    });
  }
  pool->Close();
  EXPECT_LE(peak, 4);
  EXPECT_GE(peak, 2);  // the workers did run side by side
}

TEST(WorkerPool, ConcurrentProducersLoseAndRepeatNothing) {
  kuv::testing::Watchdog dog("WorkerPoolConcurrentProducers", 60s);
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  auto pool = MakeWorkerPool(4, 8);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          ASSERT_TRUE(pool->DoWork([&runs, id = p * kPerProducer + i] { ++runs[id]; }));
        }
      });
    }
  }
  pool->Close();
  for (size_t id = 0; id < runs.size(); ++id) ASSERT_EQ(runs[id], 1) << "item " << id;
}

TEST(KeyedWorkerPool, KeyChoosesQueueByFnv1a) {
  struct Row {
    const char* key;
    uint32_t hash;
  };
  for (const Row& row : {Row{"", 2166136261u}, Row{"a", 3826002220u}, Row{"abc", 440920331u},
                         Row{"foobar", 0xbf9cf968u}}) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Fnv1a32(row.key), row.hash);
  }
  auto pool = MakeKeyedWorkerPool(4, 1);
  EXPECT_EQ(pool->QueueIndex("abc"), 3u);
  EXPECT_EQ(MakeKeyedWorkerPool(1, 1)->QueueIndex("abc"), 0u);
}

// Queues 10,000 items over 16 keys through `submit`, some of them napping,
// then `close`s the pool: the items of each key must have run in the order
// queued and never side by side.
void ExpectEachKeyInOrder(const std::function<void(const std::string&, kuv::utils::WorkItem)>& submit,
                          const std::function<void()>& close) {
  constexpr int kKeys = 16;
  constexpr int kItems = 10000;
  struct PerKey {
    std::atomic<bool> busy = false;
    std::vector<int> order;  // written by one item of the key at a time
  };
  std::vector<PerKey> keys(kKeys);
  std::atomic<int> overlaps = 0;
  std::mt19937 rng(42);
  std::vector<int> next(kKeys, 0);
  for (int n = 0; n < kItems; ++n) {
    const int k = static_cast<int>(rng() % kKeys);
    const bool nap = rng() % 50 == 0;
    const int seq = next[k]++;
    submit("object-" + std::to_string(k), [&, k, seq, nap] {
      if (keys[k].busy.exchange(true)) ++overlaps;
      if (nap) std::this_thread::sleep_for(50us);
      keys[k].order.push_back(seq);
      keys[k].busy = false;
    });
  }
  close();
  EXPECT_EQ(overlaps, 0);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(keys[k].order.size(), static_cast<size_t>(next[k])) << "key " << k;
    for (int i = 0; i < next[k]; ++i) ASSERT_EQ(keys[k].order[i], i) << "key " << k;
  }
}

TEST(KeyedWorkerPool, ItemsOfOneKeyRunInOrderAndNeverOverlap) {
  kuv::testing::Watchdog dog("KeyedOrder", 60s);
  auto pool = MakeKeyedWorkerPool(4, 16);
  ExpectEachKeyInOrder([&](const std::string& key, kuv::utils::WorkItem item) { pool->DoWork(key, std::move(item)); },
                       [&] { pool->Close(); });
}

TEST(KeyedWorkerPool, LengthSumsWaitingItemsOfAllQueues) {
  kuv::testing::Watchdog dog("KeyedLength", 20s);
  auto pool = MakeKeyedWorkerPool(2, 10);
  // One key per queue.
  std::string key_of[2];
  for (int i = 0; key_of[0].empty() || key_of[1].empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (key_of[pool->QueueIndex(k)].empty()) key_of[pool->QueueIndex(k)] = k;
  }
  Gate gate;
  std::atomic<int> started = 0;
  for (const std::string& k : key_of) {
    pool->DoWork(k, [&] {
      ++started;
      gate.Wait();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) pool->DoWork(key_of[0], [&ran] { ++ran; });
  for (int i = 0; i < 2; ++i) pool->DoWork(key_of[1], [&ran] { ++ran; });
  pool->DoWork(key_of[1], nullptr);  // waits like any item, skipped when run
  EXPECT_EQ(pool->Length(), 6u);
  gate.Open();
  pool->Close();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(pool->Length(), 0u);
  EXPECT_FALSE(pool->DoWork(key_of[0], [&ran] { ++ran; }));
}

// A key with a long line holds back a key that comes later by one item per
// turn, not by its whole line.
TEST(FairWorkerPool, KeysAreServedInTurn) {
  kuv::testing::Watchdog dog("KeysAreServedInTurn", 20s);
  FairWorkerPool pool({.workers = 1, .capacity = 100, .per_key = 100, .running_per_key = 1});
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  auto item = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  ASSERT_EQ(pool.TryDoWork("a", [&] { gate.Wait(); }), FairWorkerPool::Offer::kQueued);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.TryDoWork("a", item("a" + std::to_string(i))), FairWorkerPool::Offer::kQueued);
  ASSERT_EQ(pool.TryDoWork("b", item("b0")), FairWorkerPool::Offer::kQueued);
  ASSERT_EQ(pool.TryDoWork("b", item("b1")), FairWorkerPool::Offer::kQueued);
  gate.Open();
  pool.Close();
  EXPECT_EQ(ran, (std::vector<std::string>{"b0", "a0", "b1", "a1", "a2", "a3", "a4"}));
}

// Offers never wait: a full line or a full queue refuses at once, and an
// item that ends frees its place.
TEST(FairWorkerPool, FullLinesAndQueueRefuseAtOnce) {
  kuv::testing::Watchdog dog("FullLinesAndQueueRefuseAtOnce", 20s);
  FairWorkerPool pool({.workers = 1, .capacity = 3, .per_key = 2, .running_per_key = 1});
  Gate gate;
  std::atomic<bool> started = false;
  ASSERT_EQ(pool.TryDoWork("a", [&] {
    started = true;
    gate.Wait();
  }),
            FairWorkerPool::Offer::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::atomic<int> ran = 0;
  auto count = [&] { ++ran; };
  EXPECT_EQ(pool.TryDoWork("a", count), FairWorkerPool::Offer::kQueued);
  EXPECT_EQ(pool.TryDoWork("a", count), FairWorkerPool::Offer::kQueued);
  EXPECT_EQ(pool.TryDoWork("a", count), FairWorkerPool::Offer::kKeyFull);
  EXPECT_EQ(pool.TryDoWork("b", count), FairWorkerPool::Offer::kQueued);
  EXPECT_EQ(pool.TryDoWork("c", count), FairWorkerPool::Offer::kFull);
  EXPECT_EQ(pool.Length(), 3u);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 3; }));
  EXPECT_EQ(pool.TryDoWork("c", count), FairWorkerPool::Offer::kQueued);
  pool.Close();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(pool.TryDoWork("c", count), FairWorkerPool::Offer::kClosed);
}

// One key never runs more than its share of the workers: the others serve
// other keys while its items wait.
TEST(FairWorkerPool, AKeyRunsAtMostItsShareOfWorkers) {
  kuv::testing::Watchdog dog("AKeyRunsAtMostItsShareOfWorkers", 20s);
  FairWorkerPool pool({.workers = 4, .capacity = 100, .per_key = 100, .running_per_key = 2});
  Gate gate;
  std::atomic<int> running_a = 0, most_a = 0, ran_a = 0, ran_b = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pool.TryDoWork("a",
                             [&] {
                               int now = ++running_a;
                               for (int seen = most_a.load(); now > seen && !most_a.compare_exchange_weak(seen, now);) {
                               }
                               gate.Wait();
                               --running_a;
                               ++ran_a;
                             }),
              FairWorkerPool::Offer::kQueued);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pool.TryDoWork("b", [&] { ++ran_b; }), FairWorkerPool::Offer::kQueued);
  // A's first two hold their workers; B's items all run meanwhile.
  ASSERT_TRUE(WaitFor([&] { return ran_b.load() == 10; }));
  EXPECT_EQ(running_a.load(), 2);
  gate.Open();
  pool.Close();
  EXPECT_EQ(ran_a.load(), 10);
  EXPECT_EQ(most_a.load(), 2);
}

// One item of a key at a time: the items of each key run in the order they
// were queued and never overlap, whichever worker takes them.
TEST(FairWorkerPool, OneAtATimeKeepsEachKeysOrder) {
  kuv::testing::Watchdog dog("FairOrder", 60s);
  FairWorkerPool pool({.workers = 4, .capacity = 16, .per_key = 16, .running_per_key = 1});
  ExpectEachKeyInOrder(
      [&](const std::string& key, kuv::utils::WorkItem item) { ASSERT_TRUE(pool.DoWork(key, std::move(item))); },
      [&] { pool.Close(); });
  EXPECT_FALSE(pool.DoWork("object-0", [] {}));
}

// An item withdrawn while it waits never runs and frees its place at
// once; a key whose line is withdrawn empty is passed over; an item a
// worker has taken cannot be withdrawn.
TEST(FairWorkerPool, AWithdrawnItemNeverRunsAndFreesItsPlace) {
  kuv::testing::Watchdog dog("AWithdrawnItemNeverRuns", 20s);
  FairWorkerPool pool({.workers = 1, .capacity = 10, .per_key = 2, .running_per_key = 1});
  Gate gate;
  std::atomic<bool> started = false;
  std::mutex mu;
  std::vector<std::string> ran;
  auto item = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  auto held = [&] {
    started = true;
    gate.Wait();
  };
  FairWorkerPool::Ticket first = 0, a1 = 0, a2 = 0, b0 = 0;
  ASSERT_EQ(pool.TryDoWork("a", held, &first), FairWorkerPool::Offer::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  EXPECT_FALSE(pool.Withdraw("a", first)) << "taken to run";
  ASSERT_EQ(pool.TryDoWork("a", item("a1"), &a1), FairWorkerPool::Offer::kQueued);
  ASSERT_EQ(pool.TryDoWork("a", item("a2"), &a2), FairWorkerPool::Offer::kQueued);
  EXPECT_EQ(pool.TryDoWork("a", item("a3")), FairWorkerPool::Offer::kKeyFull);
  ASSERT_EQ(pool.TryDoWork("b", item("b0"), &b0), FairWorkerPool::Offer::kQueued);
  EXPECT_TRUE(pool.Withdraw("a", a1));
  EXPECT_FALSE(pool.Withdraw("a", a1)) << "twice";
  EXPECT_FALSE(pool.Withdraw("b", a2)) << "from another key's line";
  EXPECT_EQ(pool.Length(), 2u);
  EXPECT_EQ(pool.TryDoWork("a", item("a3")), FairWorkerPool::Offer::kQueued);
  EXPECT_TRUE(pool.Withdraw("b", b0));
  EXPECT_EQ(pool.Length(), 2u);
  gate.Open();
  pool.Close();
  EXPECT_EQ(ran, (std::vector<std::string>{"a2", "a3"}));
}

// DoWork waits while the queue (or the key's line) is full and goes on once
// an item leaves it; after Close it refuses.
TEST(FairWorkerPool, DoWorkWaitsForRoom) {
  kuv::testing::Watchdog dog("FairDoWorkWaits", 20s);
  FairWorkerPool pool({.workers = 1, .capacity = 2, .per_key = 2, .running_per_key = 1});
  Gate gate;
  std::atomic<int> ran = 0;
  std::atomic<bool> started = false;
  ASSERT_TRUE(pool.DoWork("a", [&] {
    started = true;
    gate.Wait();
    ++ran;
  }));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  ASSERT_TRUE(pool.DoWork("a", [&] { ++ran; }));
  ASSERT_TRUE(pool.DoWork("b", [&] { ++ran; }));
  std::atomic<bool> queued = false;
  std::jthread producer([&] {
    EXPECT_TRUE(pool.DoWork("c", [&] { ++ran; }));
    queued = true;
  });
  std::this_thread::sleep_for(100ms);  // a wrongly admitted item would be queued by now
  EXPECT_FALSE(queued.load());
  EXPECT_EQ(pool.Length(), 2u);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return queued.load(); }));
  producer.join();
  pool.Close();
  EXPECT_EQ(ran, 4);
  EXPECT_FALSE(pool.DoWork("d", [&] { ++ran; }));
}

}  // namespace
