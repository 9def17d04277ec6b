/*
 * Checks the pauses Backoff hands out between failed rounds, including its cap, its restart and
 * its edge values.
 */
#include "utils/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace kuv::utils {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesUpToTheCapAndStartsOverOnceARoundWorks) {
  Backoff b(milliseconds(100), milliseconds(1000));
  std::vector<int64_t> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(b.Next().count());
  // Doubling 800 would give 1600, so the cap of 1000 takes over and stays.
  EXPECT_EQ(pauses, (std::vector<int64_t>{100, 200, 400, 800, 1000, 1000}));
  EXPECT_EQ(b.Failures(), 6);
  // Reset returns the failure count it clears.
  EXPECT_EQ(b.Reset(), 6);
  EXPECT_EQ(b.Failures(), 0);
  EXPECT_EQ(b.Next().count(), 100);
}

TEST(Backoff, ACapBelowTheFirstPauseAndAZeroPauseNeverSpin) {
  Backoff low(milliseconds(500), milliseconds(100));
  EXPECT_EQ(low.Next().count(), 500);
  EXPECT_EQ(low.Next().count(), 500);
  Backoff zero(milliseconds(0), milliseconds(0));
  EXPECT_EQ(zero.Next().count(), 1);
  EXPECT_EQ(zero.Peek().count(), 1);
}

}  // namespace
}  // namespace kuv::utils
