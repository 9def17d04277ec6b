// Threads that cannot be started: the helper's error instead of a throw,
// and the pools and strands that go on without the thread (the test seam
// fails starts as an exhausted system does).

#include "utils/start_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "tests/support/wait.h"
#include "utils/keyed_worker_pool.h"
#include "utils/strand.h"
#include "utils/worker_pool.h"

namespace {

using kuv::testing::WaitFor;
using kuv::utils::ElasticPool;
using kuv::utils::FailThreadStartsForTest;
using kuv::utils::StartThread;
using kuv::utils::Strand;
using namespace std::chrono_literals;

// A latch the items wait on.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return open; });
  }
};

class ThreadStarts : public ::testing::Test {
 protected:
  void TearDown() override { FailThreadStartsForTest(0); }
};

TEST_F(ThreadStarts, AFailedStartIsAnErrorAndTheNextOneStarts) {
  FailThreadStartsForTest(1);
  std::atomic<bool> ran{false};
  auto failed = StartThread([&] { ran = true; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_NE(failed.status().message().find("thread not started: "), std::string_view::npos);
  auto started = StartThread([&](std::stop_token stop) {
    ran = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  started->request_stop();
  started->join();
}

// A pool with no thread at all refuses the item; one whose threads are busy
// keeps it for them; at its bound items wait for a thread.
TEST_F(ThreadStarts, ElasticPoolRefusesOnlyWhatNothingWouldRun) {
  ElasticPool pool(30s, 4);
  FailThreadStartsForTest(1);
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(pool.ThreadsForTest(), 0u);

  Latch latch;
  ASSERT_TRUE(pool.Submit([&] {
    latch.Wait();
    ++ran;
  }));
  FailThreadStartsForTest(1);
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));  // behind the busy thread
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(pool.Submit([&] {
      latch.Wait();
      ++ran;
    }));
  }
  EXPECT_LE(pool.ThreadsForTest(), 4u);
  latch.Open();
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 22; }));
  EXPECT_LE(pool.ThreadsForTest(), 4u);
}

// A strand whose pool refuses keeps its items; RunHere runs them in order
// on the caller's thread, and a later Post runs on the pool again.
TEST_F(ThreadStarts, AStrandThePoolRefusedKeepsItsItems) {
  ElasticPool pool;
  auto strand = std::make_shared<Strand>(pool);
  std::vector<int> order;
  FailThreadStartsForTest(1);
  EXPECT_FALSE(strand->Post([&] { order.push_back(1); }));
  EXPECT_TRUE(order.empty());
  strand->RunHere();
  EXPECT_EQ(order, std::vector<int>{1});
  std::atomic<bool> pooled{false};
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_TRUE(strand->Post([&] { pooled = std::this_thread::get_id() != here; }));
  EXPECT_TRUE(WaitFor([&] { return pooled.load(); }));
}

// Worker pools start the workers they could not at their next item.
TEST_F(ThreadStarts, WorkerPoolsStartMissingWorkersLater) {
  // The pool's start stops at its first refusal.
  FailThreadStartsForTest(1);
  kuv::utils::WorkerPool pool(2, 10);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.DoWork([&] { ++ran; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 1; }));

  // Each queue's worker is tried once.
  FailThreadStartsForTest(3);
  kuv::utils::KeyedWorkerPool keyed(3, 10);
  EXPECT_EQ(kuv::utils::ThreadStartsToFailForTest(), 0);
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_TRUE(keyed.DoWork(key, [&] { ++ran; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 5; }));
  pool.Close();
  keyed.Close();
}

}  // namespace
