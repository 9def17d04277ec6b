// The reply memory of the process shared by the clouds, against the local
// AWS stand-in: one cloud's large replies wait for room or are refused
// within its own part and fail no call of another cloud; the memory they
// took goes back to the system once they are gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "controller/cloudconnector/aws/api/aws_api.h"

#include <pugixml.hpp>
#include "tests/support/aws_standin.h"
#include "tests/support/wait.h"

namespace {

namespace aws = kuv::controller::cloudconnector::aws;
using kuv::testing::AwsStandin;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kBigKey[] = "AKIDBIGREPLIES";
constexpr char kHealthyKey[] = "AKIDHEALTHY";
constexpr char kSecret[] = "share-secret";
constexpr size_t kMiB = size_t{1} << 20;

class ReplyShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    standin_ = AwsStandin::Start("us-west-2", &error);
    ASSERT_NE(standin_, nullptr) << error;
    standin_->AddKey(kBigKey, kSecret);
    standin_->AddKey(kHealthyKey, kSecret);
    standin_->WithState([](AwsStandin::State& s) { s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"}); });
  }

  aws::AwsApi Api(const std::string& key, const std::string& cloud) const {
    aws::ApiOptions o;
    o.region = "us-west-2";
    o.ca_file = standin_->ca_file();
    o.backoff_base = 1ms;
    o.backoff_cap = 2ms;
    o.ec2 = {"https", "127.0.0.1", standin_->port()};
    o.sts = {"https", "127.0.0.1", standin_->port()};
    o.replies_of = cloud;
    return aws::AwsApi(o, {key, kSecret, "", {}});
  }

  static absl::StatusOr<aws::XmlReply> DescribeVpc(const aws::AwsApi& api) {
    aws::QueryParams p;
    aws::AddList(&p, "VpcId", {"vpc-1"});
    return api.Ec2("DescribeVpcs", p);
  }

  std::unique_ptr<AwsStandin> standin_;
};

// One cloud keeps large replies until the bound is taken. Another cloud's
// call then waits for room instead of failing, and is answered once the
// first cloud's replies are let go; meanwhile a further reply of the first
// cloud, past its part while the other waits, is refused at once.
TEST_F(ReplyShareTest, ACloudsLargeRepliesMakeAnotherCloudWaitNeverFail) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 8 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  const auto previous_wait = aws::SetReplyRoomWaitForTest(60s);
  absl::Cleanup restore_wait = [previous_wait] { aws::SetReplyRoomWaitForTest(previous_wait); };

  const aws::AwsApi big = Api(kBigKey, "cloud-big");
  const aws::AwsApi healthy = Api(kHealthyKey, "cloud-healthy");
  standin_->SetKeyFaults(kBigKey, {.pad = 3 * kMiB});
  std::vector<aws::XmlReply> kept;
  for (int i = 0; i < 2; ++i) {
    auto reply = DescribeVpc(big);
    ASSERT_TRUE(reply.ok()) << reply.status();
    kept.push_back(*std::move(reply));
  }
  // The big cloud holds the bound but for less than a reply of it.
  EXPECT_GE(aws::ReplyMemoryHeld("cloud-big"), 6 * kMiB);
  standin_->SetKeyFaults(kHealthyKey, {.pad = 3 * kMiB});
  auto waiting = std::async(std::launch::async, [&] { return DescribeVpc(healthy); });
  // Its reply came and waits for room (it holds none of the memory).
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return standin_->calls_of(kHealthyKey) == 1; }, 20s));
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << waiting.get().status();

  // Past its part while the other cloud waits: refused at once, not
  // tried again.
  const auto began = std::chrono::steady_clock::now();
  auto refused = DescribeVpc(big);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(absl::IsResourceExhausted(refused.status())) << refused.status();
  EXPECT_THAT(std::string(refused.status().message()),
              HasSubstr("RequestError: reply not read: this cloud's replies being read and decoded hold"));
  EXPECT_EQ(standin_->calls_of(kBigKey), 3);

  kept.clear();
  auto answered = waiting.get();
  ASSERT_TRUE(answered.ok()) << answered.status();
  EXPECT_EQ(aws::ChildText(aws::Items(answered->root(), "vpcSet").front(), "vpcId"), "vpc-1");
  EXPECT_EQ(aws::ReplyMemoryHeld("cloud-big"), 0u);
}

// A call waiting for room ends as soon as its client is stopped, as
// cancelled, and gives back what it took.
TEST_F(ReplyShareTest, AStopEndsAWaitForRoom) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 8 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  const auto previous_wait = aws::SetReplyRoomWaitForTest(60s);
  absl::Cleanup restore_wait = [previous_wait] { aws::SetReplyRoomWaitForTest(previous_wait); };
  const aws::AwsApi big = Api(kBigKey, "cloud-big");
  standin_->SetKeyFaults(kBigKey, {.pad = 3 * kMiB});
  std::vector<aws::XmlReply> kept;
  for (int i = 0; i < 2; ++i) {
    auto reply = DescribeVpc(big);
    ASSERT_TRUE(reply.ok()) << reply.status();
    kept.push_back(*std::move(reply));
  }
  std::stop_source stop;
  aws::ApiOptions o = Api(kHealthyKey, "cloud-healthy").options();
  o.stop = stop.get_token();
  const aws::AwsApi healthy(o, {kHealthyKey, kSecret, "", {}});
  standin_->SetKeyFaults(kHealthyKey, {.pad = 3 * kMiB});
  auto waiting = std::async(std::launch::async, [&] { return DescribeVpc(healthy); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return standin_->calls_of(kHealthyKey) == 1; }, 20s));
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << waiting.get().status();
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const auto r = waiting.get();
  EXPECT_TRUE(absl::IsCancelled(r.status())) << r.status();
  EXPECT_EQ(aws::ReplyMemoryHeld("cloud-healthy"), 0u);
}

// A flood of one cloud's large replies, read side by side, beside another
// cloud's calls: every call of the other cloud is answered; the flood's
// replies that found no room within its part were refused as such.
TEST_F(ReplyShareTest, AFloodOfLargeRepliesFailsNoCallOfAnotherCloud) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 10 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  const aws::AwsApi big = Api(kBigKey, "cloud-big");
  const aws::AwsApi healthy = Api(kHealthyKey, "cloud-healthy");
  standin_->SetKeyFaults(kBigKey, {.pad = 3 * kMiB});
  // The other cloud's replies need room too.
  standin_->SetKeyFaults(kHealthyKey, {.pad = kMiB});
  std::atomic<bool> flooding{true};
  std::atomic<int> big_refused{0}, big_answered{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 16; ++t) {
    flood.emplace_back([&] {
      while (flooding) {
        auto r = DescribeVpc(big);
        if (r.ok()) {
          ++big_answered;
        } else {
          EXPECT_THAT(std::string(r.status().message()), HasSubstr("RequestError: reply not read: "));
          ++big_refused;
        }
      }
    });
  }
  absl::Cleanup stop_flood = [&] {
    flooding = false;
    for (auto& t : flood) t.join();
  };
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return big_answered + big_refused >= 16; }, 30s));
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = DescribeVpc(healthy);
    if (!r.ok() && ++failed <= 3) ADD_FAILURE() << r.status();
  }
  EXPECT_EQ(failed, 0);
  std::move(stop_flood).Invoke();
  EXPECT_GT(big_answered.load(), 0);
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);
}

// Three clouds whose large replies come slowly (each sends the first bytes
// of its body, its length among them, then stalls) fill the bound with the
// room their bodies took; another cloud's calls, which need room as well,
// are each answered, since what the slow clouds hold past their parts is
// given back (their calls fail as past their parts) instead of making
// those calls wait for bodies that do not come.
TEST_F(ReplyShareTest, SlowLargeRepliesOfOtherCloudsGiveBackTheRoomAnotherCloudNeeds) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t previous = aws::SetReplyMemoryBoundForTest(before + 48 * kMiB);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  std::stop_source end_slow;
  std::vector<std::unique_ptr<aws::AwsApi>> slow;
  for (int c = 0; c < 3; ++c) {
    const std::string key = "AKIDSLOW" + std::to_string(c);
    standin_->AddKey(key, kSecret);
    standin_->SetKeyFaults(key, {.pad = 4 * kMiB, .send_over = std::chrono::hours(1)});
    aws::ApiOptions o = Api(key, "cloud-slow-" + std::to_string(c)).options();
    o.stop = end_slow.get_token();
    slow.push_back(std::make_unique<aws::AwsApi>(o, aws::Credentials{key, kSecret, "", {}}));
  }
  std::vector<std::future<absl::StatusOr<aws::XmlReply>>> of_slow;
  for (const auto& api : slow) {
    for (int i = 0; i < 8; ++i) {
      of_slow.push_back(std::async(std::launch::async, [&api] { return DescribeVpc(*api); }));
    }
  }
  absl::Cleanup end = [&] {
    end_slow.request_stop();
    for (auto& f : of_slow) f.wait();
  };
  // Their first bodies took the bound: 12 of the 24 hold their length.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return aws::ReplyMemoryHeld() >= before + 44 * kMiB; }, 30s))
      << aws::ReplyMemoryHeld() - before << " bytes held";
  const aws::AwsApi healthy = Api(kHealthyKey, "cloud-healthy");
  standin_->SetKeyFaults(kHealthyKey, {.pad = 2 * kMiB});
  std::vector<std::future<absl::StatusOr<aws::XmlReply>>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(std::async(std::launch::async, [&] { return DescribeVpc(healthy); }));
  for (auto& f : calls) {
    const auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(aws::ChildText(aws::Items(r->root(), "vpcSet").front(), "vpcId"), "vpc-1");
  }
  // The slow clouds' calls that gave their room back say why.
  std::move(end).Invoke();
  int given_back = 0;
  for (auto& f : of_slow) {
    const auto r = f.get();
    ASSERT_FALSE(r.ok());
    if (absl::IsResourceExhausted(r.status())) {
      EXPECT_THAT(std::string(r.status().message()),
                  HasSubstr("RequestError: reply not read: this cloud's replies being read and decoded hold"));
      ++given_back;
    } else {
      EXPECT_TRUE(absl::IsCancelled(r.status())) << r.status();
    }
  }
  EXPECT_GT(given_back, 0);
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);
}

size_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Large replies read side by side take memory that the process hands back
// once they are gone: the resident size comes back within 64 MiB of where
// it was. (The stand-in that builds the replies is in this process too;
// its copies are freed as well.)
TEST_F(ReplyShareTest, TheMemoryOfLargeRepliesGoesBackOnceTheyAreGone) {
  const aws::AwsApi big = Api(kBigKey, "cloud-big");
  standin_->SetKeyFaults(kBigKey, {.pad = 12 * kMiB});
  // A first round, so that what the process keeps for good (the threads'
  // stacks, the connections) is in the figure before.
  {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return DescribeVpc(big).ok(); }));
    for (auto& c : calls) c.get();
  }
  const size_t rss_before = RssBytes();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return DescribeVpc(big).ok(); }));
  }
  int ok = 0;
  for (auto& c : calls) ok += c.get() ? 1 : 0;
  EXPECT_GE(ok, 1);
  EXPECT_EQ(aws::ReplyMemoryHeld("cloud-big"), 0u);
  const size_t rss_after = RssBytes();
  EXPECT_LE(rss_after, rss_before + 64 * kMiB)
      << "resident " << rss_before / kMiB << " MiB before, " << rss_after / kMiB << " MiB after";
}

}  // namespace
