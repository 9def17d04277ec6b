#include "utils/strand.h"

#include <gtest/gtest.h>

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

}  // namespace
