#include "utils/string_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kuv::utils::StringSet;
using ::testing::UnorderedElementsAre;

TEST(StringSet, AddRemoveHasToArr) {
  StringSet s;
  EXPECT_TRUE(s.ToArr().empty());
  s.Add("a", std::string("b"), "a");  // a member added twice is kept once
  EXPECT_THAT(s.ToArr(), UnorderedElementsAre("a", "b"));
  s.Remove("zz");  // not a member: nothing changes
  s.Remove("a");
  EXPECT_FALSE(s.Has("a"));
  EXPECT_TRUE(s.Has("b"));
  EXPECT_THAT(StringSet({"x", "y", "x"}).ToArr(), UnorderedElementsAre("x", "y"));
}

}  // namespace
