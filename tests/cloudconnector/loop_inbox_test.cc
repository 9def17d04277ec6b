// The look of a loop at its inbox without a wait: what it takes, in which
// order, and that it leaves what it does not take for the next look.

#include "controller/cloudconnector/loop_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

namespace kuv::controller::cloudconnector {
namespace {

using namespace std::chrono_literals;
using Inbox = LoopInbox<std::string, int>;

// What a look took: "new:<text>", "done:<n>" or "none".
std::string Look(Inbox& inbox, std::chrono::milliseconds wait) {
  auto item = inbox.Take(wait);
  if (!item) return "none";
  if (item->index() == 0) return "new:" + std::get<0>(*item);
  return "done:" + std::to_string(std::get<1>(*item));
}

TEST(LoopInbox, ALookWithoutAWaitTakesFinishedWorkFirstThenNewWorkThenNothing) {
  Inbox inbox(4);
  ASSERT_TRUE(inbox.TryPutFirst("attach-1", 0ms));
  ASSERT_TRUE(inbox.TryPutFirst("attach-2", 0ms));
  ASSERT_TRUE(inbox.TryPutSecond(7, 0ms));
  for (const auto wait : {0ms, -1ms}) {
    SCOPED_TRACE(wait.count());
    EXPECT_EQ(Look(inbox, wait), "done:7");
    EXPECT_EQ(Look(inbox, wait), "new:attach-1");
    EXPECT_EQ(inbox.FirstLength(), 1u);
    EXPECT_EQ(Look(inbox, wait), "new:attach-2");
    EXPECT_EQ(Look(inbox, wait), "none");
    EXPECT_EQ(Look(inbox, wait), "none");
    ASSERT_TRUE(inbox.TryPutFirst("attach-1", 0ms));
    ASSERT_TRUE(inbox.TryPutFirst("attach-2", 0ms));
    ASSERT_TRUE(inbox.TryPutSecond(7, 0ms));
  }
}

TEST(LoopInbox, APokeTakenByALookWithoutAWaitLeavesTheQueuedItems) {
  Inbox inbox(4);
  inbox.Poke();
  EXPECT_EQ(Look(inbox, 0ms), "none");
  ASSERT_TRUE(inbox.TryPutFirst("attach-1", 0ms));
  inbox.Poke();
  EXPECT_EQ(Look(inbox, 0ms), "new:attach-1");
  EXPECT_EQ(Look(inbox, 0ms), "none");
}

}  // namespace
}  // namespace kuv::controller::cloudconnector
