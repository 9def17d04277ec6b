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

  // Each read that ends starts the next call in turn: a, b, c, a, ...
  a.ReadDone("a");
  a.ReadDone("b");
  a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "b1", "c0"}));
  EXPECT_EQ(a.Reading(), 3u);
  // A slot freed while the only SE waiting has its share taken stays free.
  a.ReadDone("b");
  a.ReadDone("c");
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "b1", "c0", "a3"}));
  EXPECT_EQ(a.Reading(), 2u);
  a.ReadDone("a");
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "b1", "c0", "a3", "a4"}));
  for (const char* se : {"a", "a", "a"}) a.ReadDone(se);
  EXPECT_EQ(started.back(), "a5");
  EXPECT_EQ(a.Reading(), 0u);
  EXPECT_EQ(a.Unread(), 0u);
  EXPECT_EQ(a.Offer("d", later("d1")), CallAdmission::Read::kNow);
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
