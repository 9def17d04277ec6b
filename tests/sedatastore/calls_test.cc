// The counters of refused and dropped calls, and the admission of Get and
// Sync calls (read slots, lines, bytes), in process.
#include "controller/sedatastore/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kuv::controller::sedatastore {
namespace {

constexpr char kText[] = "dropped %v calls whose callers had gone before they ran (last of se %v)";

std::vector<std::string> CountLines(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.text.rfind("dropped ", 0) == 0) out.push_back(line.text);
  }
  return out;
}

// A burst and no later call: the whole burst is written once its period
// ends; a second burst after it is a period of its own; an idle counter
// writes nothing.
TEST(SeDatastoreCallCounter, EachPeriodIsWrittenWhenItEnds) {
  testing::LogCapture log;
  CallCounter counter(kText, google::GLOG_INFO, std::chrono::milliseconds(200));
  for (int i = 0; i < 256; ++i) counter.Add("se-" + std::to_string(i % 3));
  ASSERT_TRUE(testing::WaitFor([&] { return !CountLines(log).empty(); }));
  EXPECT_EQ(CountLines(log),
            std::vector<std::string>{"dropped 256 calls whose callers had gone before they ran (last of se se-0)"});

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(CountLines(log).size(), 1u) << "an idle period writes nothing";

  for (int i = 0; i < 36; ++i) counter.Add("se-x");
  ASSERT_TRUE(testing::WaitFor([&] { return CountLines(log).size() == 2; }));
  EXPECT_EQ(CountLines(log).back(), "dropped 36 calls whose callers had gone before they ran (last of se se-x)");
}

// Counts from many threads are all written, and a counter that goes before
// its period ends writes what it counted.
TEST(SeDatastoreCallCounter, ConcurrentCountsAndTheLastPeriodAreWritten) {
  testing::LogCapture log;
  {
    CallCounter counter(kText, google::GLOG_WARNING, std::chrono::hours(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&counter] {
        for (int i = 0; i < 1000; ++i) counter.Add("se-t");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(CountLines(log).empty());
  }
  ASSERT_EQ(CountLines(log).size(), 1u);
  EXPECT_EQ(CountLines(log).front(), "dropped 8000 calls whose callers had gone before they ran (last of se se-t)");
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "dropped 8000 calls"));
}

CallAdmission::Limits Small() {
  CallAdmission::Limits l;
  l.reads_per_se = 2;
  l.reads_in_all = 3;
  // No slot kept for SEs that send their requests (tested on its own).
  l.reads_untried = 3;
  l.unread_per_se = 4;
  l.unread_in_all = 6;
  l.bytes_per_se = 100;
  l.bytes_in_all = 150;
  return l;
}

// Read slots: an SE reads at most its share at once, all SEs together at
// most the total; the others wait in their SE's line, bounded, and are
// started in turn across SEs as reads end.
TEST(SeDatastoreCallAdmission, ReadsAreSlottedAndWaitingOnesStartInTurn) {
  CallAdmission a(Small());
  std::vector<std::string> started;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };

  EXPECT_EQ(a.Offer("a", later("a0")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Offer("a", later("a1")), CallAdmission::Read::kNow);
  // a's share is taken; b takes the last slot of all.
  EXPECT_EQ(a.Offer("a", later("a2")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("b", later("b0")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Offer("b", later("b1")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("c", later("c0")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Reading(), 3u);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(a.Offer("a", later("a" + std::to_string(i))), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("a", later("a6")), CallAdmission::Read::kSeFull);
  EXPECT_EQ(a.Unread(), 6u);
  EXPECT_EQ(a.Offer("d", later("d0")), CallAdmission::Read::kAllFull);
  EXPECT_TRUE(started.empty());

  // Each read that ends starts the next call in turn, the SEs within their
  // share of the line first and among them the one with the fewest calls
  // open: a holds 4 of the 6 places, over its share of 2, so c (one call
  // open) and b (two) go before it.
  a.ReadDone("a");
  a.ReadDone("b");
  a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"c0", "b1", "a2"}));
  EXPECT_EQ(a.Reading(), 3u);
  // A slot freed while the only SE waiting has its share taken stays free.
  a.ReadDone("b");
  a.ReadDone("c");
  EXPECT_EQ(started, (std::vector<std::string>{"c0", "b1", "a2", "a3"}));
  EXPECT_EQ(a.Reading(), 2u);
  a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"c0", "b1", "a2", "a3", "a4"}));
  for (const char* se : {"a", "a", "a"}) a.ReadDone(se);
  EXPECT_EQ(started.back(), "a5");
  EXPECT_EQ(a.Reading(), 0u);
  EXPECT_EQ(a.Unread(), 0u);
  EXPECT_EQ(a.Offer("d", later("d1")), CallAdmission::Read::kNow);
}

// An SE a call of which was ended as too slow, or that holds more waiting
// calls than its share of the line, waits behind the SEs that send their
// requests: a freed slot goes to an honest SE's call whatever the number of
// such SEs and the order they came in; with no one else waiting, their
// calls start as before.
TEST(SeDatastoreCallAdmission, SlowAndOverShareSesWaitBehindTheOthers) {
  CallAdmission::Limits l = Small();
  l.unread_per_se = 6;
  CallAdmission a(l);
  std::vector<std::string> started;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };
  // Three slots taken by slow senders, each marked when the role ends one.
  for (const char* se : {"s1", "s2", "s3"}) EXPECT_EQ(a.Offer(se, later("x")), CallAdmission::Read::kNow);
  for (const char* se : {"s1", "s2", "s3"}) a.MarkSlow(se);
  // Their reopened calls wait first in line; then an honest SE's.
  EXPECT_EQ(a.Offer("s1", later("s1-again")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("s2", later("s2-again")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("h", later("h0")), CallAdmission::Read::kLater);
  a.ReadDone("s3");
  EXPECT_EQ(started, (std::vector<std::string>{"h0"}));
  // With no one else waiting, the slow ones go on in turn.
  a.ReadDone("s1");
  EXPECT_EQ(started, (std::vector<std::string>{"h0", "s1-again"}));

  // Over its share (the line of 6 over the SEs waiting): "big" holds 3
  // while "h" holds 1 and waits behind nothing.
  CallAdmission b(l);
  started.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Offer("f" + std::to_string(i), later("f")), CallAdmission::Read::kNow);
  for (int i = 0; i < 4; ++i) b.Offer("big", later("big" + std::to_string(i)));
  EXPECT_EQ(b.Offer("h", later("h0")), CallAdmission::Read::kLater);
  b.ReadDone("f0");
  EXPECT_EQ(started, (std::vector<std::string>{"h0"}));
}

// Of the few read slots, SEs whose last read did not end with their
// request (new ones, slow ones, those whose request was too large) hold
// only reads_untried at once: however many such SEs stall their reads, an
// SE that sent its last request reads at once, and its own reads that end
// without a request put it back among the untried.
TEST(SeDatastoreCallAdmission, SesThatSendTheirRequestsKeepASlot) {
  CallAdmission::Limits l;
  l.reads_per_se = 1;
  l.reads_in_all = 2;
  l.reads_untried = 1;
  CallAdmission a(l);
  std::vector<std::string> started;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };
  // "h" has sent a request before; "s1" and "s2" are new.
  EXPECT_EQ(a.Offer("h", later("h0")), CallAdmission::Read::kNow);
  a.ReadDone("h", /*sent=*/true);
  EXPECT_EQ(a.Offer("s1", later("s1")), CallAdmission::Read::kNow);
  // The other slot is kept: s2 waits though it is free.
  EXPECT_EQ(a.Offer("s2", later("s2")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Reading(), 1u);
  EXPECT_EQ(a.Offer("h", later("h1")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Reading(), 2u);
  a.ReadDone("h", /*sent=*/true);
  // A freed slot that only h may take stays free while s2 waits.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(a.Reading(), 1u);
  // The untried slot freed: s2 starts.
  a.ReadDone("s1");
  EXPECT_EQ(started, (std::vector<std::string>{"s2"}));
  // h's read that ends without its request (too slow, too large) makes it
  // untried: its next call waits for the untried slot.
  EXPECT_EQ(a.Offer("h", later("h2")), CallAdmission::Read::kNow);
  a.ReadDone("h", /*sent=*/false);
  EXPECT_EQ(a.Offer("h", later("h3")), CallAdmission::Read::kLater);
  a.ReadDone("s2");
  EXPECT_EQ(started, (std::vector<std::string>{"s2", "h3"}));
  // A slow mark takes the SE out of those that send too.
  a.ReadDone("h", /*sent=*/true);
  EXPECT_EQ(a.Offer("s1", later("s1b")), CallAdmission::Read::kNow);
  a.MarkSlow("h");
  EXPECT_EQ(a.Offer("h", later("h4")), CallAdmission::Read::kLater);
  a.ReadDone("s1");
  EXPECT_EQ(started.back(), "h4");
  a.ReadDone("h");
  EXPECT_EQ(a.Reading(), 0u);
}

// Among untried SEs with as many calls open, the newest call is read
// first: a new SE is not read after every SE that came before it and
// stalls (not yet known as slow), however many they are. SEs that send
// their requests keep their turn.
TEST(SeDatastoreCallAdmission, ANewSeIsReadBeforeTheUntriedSesThatCameEarlier) {
  CallAdmission::Limits l;
  l.reads_per_se = 1;
  l.reads_in_all = 2;
  l.reads_untried = 1;
  CallAdmission a(l);
  std::vector<std::string> started;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };
  for (const char* se : {"t1", "t2", "t3"}) {
    ASSERT_EQ(a.Offer(se, later(se)), CallAdmission::Read::kNow);
    a.ReadDone(se, /*sent=*/true);
  }
  EXPECT_EQ(a.Offer("s0", later("s0")), CallAdmission::Read::kNow);
  for (int i = 1; i <= 20; ++i) {
    const std::string se = "s" + std::to_string(i);
    EXPECT_EQ(a.Offer(se, later(se)), CallAdmission::Read::kLater);
  }
  EXPECT_EQ(a.Offer("new", later("new")), CallAdmission::Read::kLater);
  a.ReadDone("s0");
  EXPECT_EQ(started, (std::vector<std::string>{"new"}));
  a.ReadDone("new", /*sent=*/true);
  EXPECT_EQ(started.back(), "s20");

  // The other slot, in turn among the SEs that send their requests.
  EXPECT_EQ(a.Offer("t1", later("t1-a")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Offer("t2", later("t2-a")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("t3", later("t3-a")), CallAdmission::Read::kLater);
  a.ReadDone("t1", /*sent=*/true);
  EXPECT_EQ(started.back(), "t2-a");
  a.ReadDone("t2", /*sent=*/true);
  EXPECT_EQ(started.back(), "t3-a");
  a.ReadDone("t3", /*sent=*/true);
  EXPECT_EQ(a.Reading(), 1u);
}

// A line filled by a few SEs' silent calls: an SE within its share takes
// the place of the newest waiting call of the SE furthest over its share,
// which is refused; an SE over its share, or marked slow, is refused
// itself.
TEST(SeDatastoreCallAdmission, AFullLineMakesRoomForAnSeWithinItsShare) {
  CallAdmission::Limits l = Small();
  l.unread_per_se = 6;
  CallAdmission a(l);
  std::vector<std::string> started, refused;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };
  auto out = [&refused](std::string name) { return [&refused, name] { refused.push_back(name); }; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Offer("f" + std::to_string(i), later("f")), CallAdmission::Read::kNow);
  for (int i = 0; i < 4; ++i) {
    const std::string n = "big" + std::to_string(i);
    EXPECT_EQ(a.Offer("big", later(n), out(n)), CallAdmission::Read::kLater);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string n = "mid" + std::to_string(i);
    EXPECT_EQ(a.Offer("mid", later(n), out(n)), CallAdmission::Read::kLater);
  }
  EXPECT_EQ(a.Unread(), 6u);
  // "big" holds the most: its newest call goes.
  EXPECT_EQ(a.Offer("h", later("h0"), out("h0")), CallAdmission::Read::kLater);
  EXPECT_EQ(refused, (std::vector<std::string>{"big3"}));
  EXPECT_EQ(a.Unread(), 6u);
  // "big" is over its share: refused itself.
  EXPECT_EQ(a.Offer("big", later("big4"), out("big4")), CallAdmission::Read::kAllFull);
  // A slow SE makes no room either.
  a.MarkSlow("s");
  EXPECT_EQ(a.Offer("s", later("s0"), out("s0")), CallAdmission::Read::kAllFull);
  EXPECT_EQ(refused, (std::vector<std::string>{"big3"}));
  // The freed slots go to those within their share first, the fewest
  // calls open first.
  a.ReadDone("f0");
  a.ReadDone("f1");
  EXPECT_EQ(started, (std::vector<std::string>{"h0", "mid0"}));
}

// A waiting call whose caller went leaves its SE's line at once: it is
// neither started nor pushed out, its place takes the SE's next call, and
// an SE whose last waiting call leaves has no turn left. A call started
// already stays.
TEST(SeDatastoreCallAdmission, AWithdrawnCallLeavesItsLineAndNeverStarts) {
  CallAdmission a(Small());
  std::vector<std::string> started, refused;
  auto later = [&started](std::string name) { return [&started, name] { started.push_back(name); }; };
  auto out = [&refused](std::string name) { return [&refused, name] { refused.push_back(name); }; };
  EXPECT_EQ(a.Offer("a", later("a0")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Offer("a", later("a1")), CallAdmission::Read::kNow);
  EXPECT_EQ(a.Offer("b", later("b0")), CallAdmission::Read::kNow);
  CallAdmission::Ticket a2 = 0, a3 = 0, b1 = 0;
  EXPECT_EQ(a.Offer("a", later("a2"), out("a2"), &a2), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("a", later("a3"), out("a3"), &a3), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("a", later("a4"), out("a4")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("a", later("a5"), out("a5")), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Offer("a", later("a6")), CallAdmission::Read::kSeFull);
  EXPECT_EQ(a.Offer("b", later("b1"), out("b1"), &b1), CallAdmission::Read::kLater);
  EXPECT_EQ(a.Unread(), 5u);

  EXPECT_TRUE(a.Withdraw("a", a2));
  EXPECT_FALSE(a.Withdraw("a", a2)) << "twice";
  EXPECT_FALSE(a.Withdraw("b", a3)) << "from another SE's line";
  EXPECT_EQ(a.Unread(), 4u);
  EXPECT_EQ(a.Offer("a", later("a6"), out("a6")), CallAdmission::Read::kLater);
  // b's slot, freed after its only waiting call left, goes to no one: a
  // has its share of slots.
  EXPECT_TRUE(a.Withdraw("b", b1));
  a.ReadDone("b");
  EXPECT_TRUE(started.empty());
  a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"a3"}));
  EXPECT_FALSE(a.Withdraw("a", a3)) << "started";
  for (int i = 0; i < 5; ++i) a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"a3", "a4", "a5", "a6"}));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(a.Reading(), 0u);
  EXPECT_EQ(a.Unread(), 0u);
}

// Bytes: a call's bytes are held until it is given back; an SE's calls and
// all calls together hold at most their bound.
TEST(SeDatastoreCallAdmission, BytesAreBoundedPerSeAndInAll) {
  CallAdmission a(Small());
  EXPECT_EQ(a.Take("a", 60), CallAdmission::Hold::kHeld);
  EXPECT_EQ(a.Take("a", 41), CallAdmission::Hold::kSeFull);
  EXPECT_EQ(a.Take("a", 40), CallAdmission::Hold::kHeld);
  EXPECT_EQ(a.Take("b", 60), CallAdmission::Hold::kAllFull);
  EXPECT_EQ(a.Take("b", 50), CallAdmission::Hold::kHeld);
  EXPECT_EQ(a.BytesHeld(), 150u);
  EXPECT_EQ(a.BytesHeld("a"), 100u);
  a.Give("a", 60);
  EXPECT_EQ(a.Take("b", 50), CallAdmission::Hold::kHeld);
  EXPECT_EQ(a.BytesHeld("b"), 100u);
  a.Give("a", 40);
  a.Give("b", 100);
  EXPECT_EQ(a.BytesHeld(), 0u);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
