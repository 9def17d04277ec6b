// The EC2 writes an act refused halfway still owes: what each outcome of a
// try makes of the write, and how its lines name it.

#include "controller/cloudconnector/owed_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kuv::cc_owed_writes_test {
namespace {

namespace cc = controller::cloudconnector;
namespace aws = cc::aws;
using namespace std::chrono_literals;

absl::Status AwsError(const std::string& code) { return aws::ApiErrorStatus({code, "as EC2 says", 400, "req-1"}); }

// Each write names its resource with an identifier EC2 gave, which may hold
// anything: every line about it prints it escaped. The outcome of its tries
// says what follows: made (also when the resource is gone already), tried
// again while the lease is not known, left to the run that took the lease
// over, dropped when EC2 refuses it for good.
TEST(OwedEc2Writes, EachOutcomeIsSaidOnceWithTheResourceEscaped) {
  const struct {
    const char* name;
    absl::Status first;  // the first try's answer; later tries succeed
    const char* line;    // what the last line about it begins with
    int tries;
  } cases[] = {
      {"made", absl::OkStatus(), "owed EC2 change made: ", 1},
      {"gone already", AwsError("InvalidAllocationID.NotFound"), "owed EC2 change made: ", 1},
      {"the lease not known", cc::FenceRefused(cc::FenceRefusal::kNotKnown), "owed EC2 change made: ", 2},
      {"taken over", cc::FenceRefused(cc::FenceRefusal::kTakenOver),
       "owed EC2 change left to the run that took this worker's lease over: ", 1},
      {"refused for good", AwsError("AuthFailure"), "owed EC2 change dropped: ", 1},
      {"held back by what it waits for", cc::HeldBack("its service's save is not seen yet"), "owed EC2 change made: ",
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const std::string id = "eipalloc-" + std::to_string(n++);
    const std::string what = "release of elastic IP 198.51.100.1 (" + id + "\nforged line)";
    const std::string shown = "release of elastic IP 198.51.100.1 (" + id + "\\nforged line) of cloud cloud-owed";
    auto tries = std::make_shared<std::atomic<int>>(0);
    cc::GetOwedEc2Writes().Owe("cloud-owed", what, [tries, first = c.first] {
      return tries->fetch_add(1) == 0 ? first : absl::OkStatus();
    });
    const std::string last = std::string(c.line) + shown;
    EXPECT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::INFO, last); }, 30s)) << last;
    EXPECT_TRUE(kuv::testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
    EXPECT_EQ(tries->load(), c.tries);
    EXPECT_TRUE(log.Contains(google::WARNING, "EC2 change owed: " + shown + ", made once"));
    // A write held back says itself how long it waits: no line a try.
    if (cc::IsHeldBack(c.first)) EXPECT_FALSE(log.Contains(google::WARNING, "owed EC2 change not made yet"));
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find(id + "\nforged"), std::string::npos) << l.text;
  }
  cc::GetOwedEc2Writes().Stop();
}

// A stop with writes still owed says how many of them a later run finds
// recorded (on the resource or in the objects store) and how many nowhere,
// naming each of those, at error level when any is recorded nowhere; a
// write left to the run that took the lease over says the same of itself.
TEST(OwedEc2Writes, TheStopAndTheTakeOverSayWhereWhatIsOwedIsRecorded) {
  testing::LogCapture log;
  // Refused until the lease answers again, after the stop.
  auto answers = std::make_shared<std::atomic<bool>>(false);
  auto refused = [answers] {
    return answers->load() ? absl::OkStatus() : cc::FenceRefused(cc::FenceRefusal::kNotKnown);
  };
  cc::GetOwedEc2Writes().Owe("cloud-owed", "release of elastic IP 198.51.100.7 (eipalloc-marked)", refused, true);
  cc::GetOwedEc2Writes().Owe("cloud-owed", "release of elastic IP 198.51.100.8 (eipalloc-nowhere)", refused, false);
  EXPECT_EQ(cc::GetOwedEc2Writes().Owed(), 2u);
  cc::GetOwedEc2Writes().Stop();
  // The one recorded nowhere is named: the line is all that is left of it.
  EXPECT_TRUE(log.Contains(google::ERROR,
                           "2 owed EC2 changes not made at the stop: 1 recorded on their resources or in the objects "
                           "store for the next run, 1 recorded nowhere: release of elastic IP 198.51.100.8 "
                           "(eipalloc-nowhere) of cloud cloud-owed"));
  EXPECT_FALSE(log.Contains(google::INFO, "eipalloc-marked) of cloud cloud-owed; "));
  answers->store(true);
  auto taken = [] { return cc::FenceRefused(cc::FenceRefusal::kTakenOver); };
  cc::GetOwedEc2Writes().Owe("cloud-owed", "release of elastic IP 198.51.100.9 (eipalloc-left)", taken, false);
  EXPECT_TRUE(kuv::testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        return log.Contains(google::WARNING,
                            "owed EC2 change left to the run that took this worker's lease over: release of elastic "
                            "IP 198.51.100.9 (eipalloc-left) of cloud cloud-owed (recorded nowhere");
      },
      30s));
  cc::GetOwedEc2Writes().Stop();
}

// An owe that could be recorded nowhere when it became owed (its mark and
// the objects store both failed) is recorded before its next try once a
// store takes it: a stop then leaves it where the next run finds it.
TEST(OwedEc2Writes, AnOweRecordedNowhereIsRecordedOnceAStoreTakesIt) {
  testing::LogCapture log;
  auto records = std::make_shared<std::atomic<int>>(0);
  auto record = [records] {
    return records->fetch_add(1) == 0 ? absl::UnavailableError("objects store stalled") : absl::OkStatus();
  };
  // Refused until the lease answers again, after the stop.
  auto answers = std::make_shared<std::atomic<bool>>(false);
  auto refused = [answers] {
    return answers->load() ? absl::OkStatus() : cc::FenceRefused(cc::FenceRefusal::kNotKnown);
  };
  cc::GetOwedEc2Writes().Owe("cloud-owed", "release of elastic IP 198.51.100.10 (eipalloc-late)", refused, false,
                             record);
  EXPECT_TRUE(kuv::testing::WaitFor(
      [&] {
        return log.Contains(google::WARNING,
                            "owed EC2 change release of elastic IP 198.51.100.10 (eipalloc-late) of cloud cloud-owed: "
                            "recorded for the next run now");
      },
      30s));
  EXPECT_EQ(records->load(), 2);
  EXPECT_EQ(cc::GetOwedEc2Writes().Owed(), 1u);
  cc::GetOwedEc2Writes().Stop();
  EXPECT_TRUE(log.Contains(google::WARNING,
                           "1 owed EC2 changes not made at the stop: 1 recorded on their resources or in the objects "
                           "store for the next run, 0 recorded nowhere"));
  EXPECT_FALSE(log.Contains(google::ERROR, "owed EC2 changes not made at the stop"));
  // Made by the next thread, once the lease answers; recorded already.
  answers->store(true);
  cc::GetOwedEc2Writes().Owe("cloud-owed", "release of elastic IP 198.51.100.11 (eipalloc-next)",
                             [] { return absl::OkStatus(); });
  EXPECT_TRUE(kuv::testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
  EXPECT_EQ(records->load(), 2);
  cc::GetOwedEc2Writes().Stop();
}

}  // namespace
}  // namespace kuv::cc_owed_writes_test
