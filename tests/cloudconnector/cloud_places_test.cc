// How the places of the answers that wait on the clouds are shared: the
// grants a pool makes as calls arrive and places are given back, without
// any cloud behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/cloudconnector/cloud_places.h"

namespace kuv::controller::cloudconnector {
namespace {

using namespace std::chrono_literals;

// The places granted, by cloud, in the order granted; refusals counted.
struct Grants {
  std::vector<std::string> order;
  std::map<std::string, std::vector<CloudPlaces::Place>> held;
  int refused = 0;

  void Take(CloudPlaces& pool, const std::string& cloud) {
    pool.Take(cloud, std::nullopt, [this, cloud](CloudPlaces::Place p) {
      if (!p.taken()) {
        ++refused;
        return;
      }
      order.push_back(cloud);
      held[cloud].push_back(std::move(p));
    });
  }
  // Gives back one place of the cloud; the grants it led to.
  std::vector<std::string> GiveBack(const std::string& cloud) {
    const size_t seen = order.size();
    if (held[cloud].empty()) {
      ADD_FAILURE() << cloud << " holds no place to give back";
      return {};
    }
    CloudPlaces::Place p = std::move(held[cloud].back());
    held[cloud].pop_back();
    { CloudPlaces::Place gone = std::move(p); }
    return {order.begin() + static_cast<std::ptrdiff_t>(seen), order.end()};
  }
  int Held(const std::string& cloud) { return static_cast<int>(held[cloud].size()); }
};

CloudPlaces::Options Opts(int per_cloud, int total) {
  CloudPlaces::Options o;
  o.per_cloud = per_cloud;
  o.total = total;
  o.patience = 1h;  // nothing stalls here
  return o;
}

// Whatever the others hold and however many calls of theirs wait, a cloud
// whose own calls are few is granted at once (here synchronously, within
// its Take).
TEST(CloudPlaces, AFewCallsAreServedAtOnceBesideOthersThatHoldTheTotal) {
  struct Case {
    const char* name;
    int others;
    int calls_each;
    int few;  // the healthy cloud's calls, each granted at once
  };
  const Case cases[] = {
      {"two clouds with backlogs", 2, 40, 4},
      {"twenty clouds", 20, 3, 1},
      {"one cloud with a backlog", 1, 100, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_unique<CloudPlaces>(Opts(8, 12));
    Grants g;
    for (int n = 0; n < c.calls_each; ++n) {
      for (int i = 0; i < c.others; ++i) g.Take(*pool, "other-" + std::to_string(i));
    }
    ASSERT_GE(pool->Waiting(), 1u) << "the others have calls waiting";
    const size_t waiting = pool->Waiting();
    for (int n = 0; n < c.few; ++n) g.Take(*pool, "healthy");
    EXPECT_EQ(g.Held("healthy"), c.few);
    EXPECT_EQ(pool->Waiting(), waiting) << "the others' calls still wait";
    pool->Close();
  }
}

// As places come back, the waiting cloud holding the fewest takes the
// next, and a cloud above its fair part takes none while another waits:
// the shares come back to the fair parts.
TEST(CloudPlaces, PlacesGivenBackGoToTheWaitingCloudHoldingFewest) {
  CloudPlaces pool(Opts(8, 4));
  Grants g;
  for (int i = 0; i < 8; ++i) g.Take(pool, "x");
  EXPECT_EQ(g.Held("x"), 4) << "alone, a cloud takes the total";
  for (int i = 0; i < 4; ++i) g.Take(pool, "y");
  // Two clouds: fair parts of 2; y takes its part at once.
  EXPECT_EQ(g.Held("y"), 2);
  EXPECT_EQ(pool.Waiting(), 6u);
  // x gives back: nothing is granted while 6 places count against 4, and
  // then the next goes to x only when it holds fewer than y.
  EXPECT_TRUE(g.GiveBack("x").empty());
  EXPECT_TRUE(g.GiveBack("x").empty());
  EXPECT_EQ(g.GiveBack("x"), std::vector<std::string>{"x"});
  EXPECT_EQ(g.Held("x"), 2);
  // y gives back: y holds fewer now and takes it back, as does x after.
  EXPECT_EQ(g.GiveBack("y"), std::vector<std::string>{"y"});
  EXPECT_EQ(g.GiveBack("x"), std::vector<std::string>{"x"});
  EXPECT_EQ(g.Held("x"), 2);
  EXPECT_EQ(g.Held("y"), 2);
  EXPECT_LE(pool.Held(), 4);
  pool.Close();
  EXPECT_EQ(g.refused, static_cast<int>(8 + 4 - g.order.size()));
}

// The total is passed only by clouds taking their fair parts: with a
// backlog in every cloud each cloud holds at least its fair part, and the
// places held stay within the total plus one fair part per cloud (as large
// as it was when the cloud came).
TEST(CloudPlaces, EachCloudHoldsItsFairPartAndTheTotalIsPassedByNoMore) {
  for (int clouds : {2, 3, 6, 12, 30}) {
    SCOPED_TRACE(std::to_string(clouds) + " clouds");
    CloudPlaces pool(Opts(8, 12));
    Grants g;
    int bound = 12;
    for (int i = 0; i < clouds; ++i) {
      bound += std::min(8, std::max(1, 12 / (i + 1)));
      for (int n = 0; n < 20; ++n) g.Take(pool, "c" + std::to_string(i));
    }
    const int fair = std::max(1, 12 / clouds);
    EXPECT_LE(pool.Held(), bound);
    for (int i = 0; i < clouds; ++i) EXPECT_GE(g.Held("c" + std::to_string(i)), std::min(8, fair));
    pool.Close();
  }
}

}  // namespace
}  // namespace kuv::controller::cloudconnector
