// The AWS API layer against the local AWS stand-in: query encoding, error
// text, signing as the stand-in checks it, retries, proxy, time-outs,
// concurrent use, STS and the metadata service.

#include "controller/cloudconnector/aws/api/aws_api.h"

#include <gmock/gmock.h>

#include "absl/cleanup/cleanup.h"
#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "tests/support/aws_standin.h"
#include "tests/support/wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "utils/base64.h"

namespace {

namespace aws = kuv::controller::cloudconnector::aws;
using kuv::testing::AwsStandin;
using kuv::testing::ProxyStandin;
using ::testing::HasSubstr;

constexpr char kKeyId[] = "AKIDSTANDIN0001";
constexpr char kSecret[] = "standin/secret+key=0001";

TEST(AwsQuery, EncodesFiltersListsAndFlags) {
  aws::QueryParams params = {{"Action", "AssignPrivateIpAddresses"}, {"Version", "2016-11-15"}};
  aws::AddFilters(&params, {{"vpc-id", {"vpc-1"}},
                            {"addresses.private-ip-address", {"10.0.0.5", "10.0.0.6"}},
                            {"tag:Name", {}}});
  aws::AddList(&params, "PrivateIpAddress", {"10.0.0.7", "10.0.0.8"});
  params.emplace_back("AllowReassignment", "true");
  params.emplace_back("Description", "Kuv Parking Network Interface");
  EXPECT_EQ(aws::EncodeForm(params),
            "Action=AssignPrivateIpAddresses&Version=2016-11-15"
            "&Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-1"
            "&Filter.2.Name=addresses.private-ip-address&Filter.2.Value.1=10.0.0.5&Filter.2.Value.2=10.0.0.6"
            "&Filter.3.Name=tag%3AName"
            "&PrivateIpAddress.1=10.0.0.7&PrivateIpAddress.2=10.0.0.8&AllowReassignment=true"
            "&Description=Kuv%20Parking%20Network%20Interface");
}

TEST(AwsErrors, BodiesRenderAsCodeAndMessage) {
  struct Case {
    const char* body;
    int status;
    const char* code;
    const char* text;
    bool retry;
  } cases[] = {
      {"<Response><Errors><Error><Code>InvalidPermission.Duplicate</Code><Message>the rule exists</Message>"
       "</Error></Errors><RequestID>r1</RequestID></Response>",
       400, "InvalidPermission.Duplicate", "InvalidPermission.Duplicate: the rule exists", false},
      {"<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error>"
       "<RequestId>r2</RequestId></ErrorResponse>",
       403, "AccessDenied", "AccessDenied: no", false},
      {"<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>slow</Message></Error></Errors>"
       "</Response>",
       503, "RequestLimitExceeded", "RequestLimitExceeded: slow", true},
      {"<Response><Errors><Error><Code>Throttling</Code><Message>x</Message></Error></Errors></Response>", 400,
       "Throttling", "Throttling: x", true},
      {"not xml at all", 502, "ServiceUnavailable", "ServiceUnavailable: HTTP status 502", true},
      {"", 400, "Unknown", "Unknown: HTTP status 400", false},
  };
  for (const auto& c : cases) {
    const aws::ApiError e = aws::ParseErrorBody(c.body, c.status);
    const absl::Status s = aws::ApiErrorStatus(e);
    EXPECT_EQ(aws::ErrorCode(s), c.code) << c.body;
    EXPECT_EQ(s.message(), c.text) << c.body;
    EXPECT_EQ(aws::IsRetryable(e), c.retry) << c.body;
  }
  EXPECT_EQ(aws::ErrorCode(absl::UnavailableError("x")), "");
}

TEST(AwsErrors, ProxyUrlPercentEncodesUserInformation) {
  EXPECT_EQ(aws::ProxyUrl({"proxy.local", 3128, "a@b", "p:/w"}), "http://a%40b:p%3A%2Fw@proxy.local:3128");
  EXPECT_EQ(aws::ProxyUrl({"proxy.local", 3128, "", ""}), "http://proxy.local:3128");
}

// A reply is the operation's answer only when its root element says so:
// well-formed XML of another kind is an error naming what came, never an
// empty answer; it is refused before it is decoded, and nesting however
// deep costs no stack.
TEST(AwsReplies, ARootOfAnotherKindIsAnErrorNamingIt) {
  std::string deep;
  for (int i = 0; i < 2000000; ++i) deep += "<a>";
  for (int i = 0; i < 2000000; ++i) deep += "</a>";
  std::string deep_inside = "<DescribeSubnetsResponse>";
  for (int i = 0; i < 200000; ++i) deep_inside += "<x>";
  for (int i = 0; i < 200000; ++i) deep_inside += "</x>";
  deep_inside += "</DescribeSubnetsResponse>";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // "" when the reply is taken
  } cases[] = {
      {"empty element of another kind", "<a/>", "unexpected reply: <a> where <DescribeSubnetsResponse> was expected"},
      {"nested 2,000,000 deep", deep, "unexpected reply: <a> where <DescribeSubnetsResponse> was expected"},
      {"another operation's answer",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeVpcsResponse xmlns=\"x\"><vpcSet/></DescribeVpcsResponse>",
       "unexpected reply: <DescribeVpcsResponse> where <DescribeSubnetsResponse> was expected"},
      {"an error body with status 200", "<Response><Errors><Error><Code>X</Code></Error></Errors></Response>",
       "unexpected reply: <Response> where <DescribeSubnetsResponse> was expected"},
      {"the root behind a comment, a declaration and a document type",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <a> --><!DOCTYPE r [<!ENTITY e \">\">]><a/>",
       "unexpected reply: <a> where <DescribeSubnetsResponse> was expected"},
      {"a name that is no text", std::string("<\x01\x02/>"),
       "unexpected reply: <?\?> where <DescribeSubnetsResponse> was expected"},
      {"not XML", "subnets", "malformed XML reply: No document element found"},
      {"the answer", "<DescribeSubnetsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><subnetSet/>"
                     "</DescribeSubnetsResponse>", ""},
      {"the answer with a prefix", "<ec2:DescribeSubnetsResponse xmlns:ec2=\"e\"/>", ""},
      {"the answer nested deep inside", deep_inside, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = aws::XmlReply::Parse(c.body, "DescribeSubnetsResponse");
    if (*c.error == '\0') {
      EXPECT_TRUE(reply.ok()) << reply.status();
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.status().message(), c.error);
    }
  }
}

TEST(AwsTime, Rfc3339) {
  auto t = aws::ParseRfc3339("2026-12-18T05:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797570000);
  EXPECT_TRUE(aws::ParseRfc3339("2026-12-18T05:00:00.123+01:00").has_value());
  EXPECT_FALSE(aws::ParseRfc3339("yesterday").has_value());
}

class AwsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    standin_ = AwsStandin::Start("us-west-2", &error);
    ASSERT_NE(standin_, nullptr) << error;
    standin_->AddKey(kKeyId, kSecret);
    standin_->WithState([](AwsStandin::State& s) { s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"}); });
  }

  aws::ApiOptions Options() const {
    aws::ApiOptions o;
    o.region = "us-west-2";
    o.ca_file = standin_->ca_file();
    o.backoff_base = std::chrono::milliseconds(1);
    o.backoff_cap = std::chrono::milliseconds(2);
    o.ec2 = {"https", "127.0.0.1", standin_->port()};
    o.sts = {"https", "127.0.0.1", standin_->port()};
    return o;
  }

  aws::AwsApi Api(std::string token = "") const { return aws::AwsApi(Options(), {kKeyId, kSecret, token, {}}); }

  absl::StatusOr<aws::XmlReply> DescribeVpc(const aws::AwsApi& api) const {
    aws::QueryParams p;
    aws::AddList(&p, "VpcId", {"vpc-1"});
    return api.Ec2("DescribeVpcs", p);
  }

  std::unique_ptr<AwsStandin> standin_;
};

TEST_F(AwsApiTest, SignedCallDecodesTheReply) {
  auto reply = DescribeVpc(Api());
  ASSERT_TRUE(reply.ok()) << reply.status();
  auto vpcs = aws::Items(reply->root(), "vpcSet");
  ASSERT_EQ(vpcs.size(), 1u);
  EXPECT_EQ(aws::ChildText(vpcs[0], "cidrBlock"), "10.0.0.0/16");
  EXPECT_EQ(aws::ChildText(vpcs[0], "instanceTenancy"), "default");
  auto reqs = standin_->Requests("DescribeVpcs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_ok);
  EXPECT_EQ(reqs[0].Param("Version"), "2016-11-15");
  EXPECT_EQ(reqs[0].Param("VpcId.1"), "vpc-1");
}

// Identifiers from requests reach EC2 as they came, bytes that are not
// UTF-8 among them: each is percent-encoded and signed, refused (as an
// unknown id or a bad request), and the calls after it are served as before.
TEST_F(AwsApiTest, ParametersThatAreNotUtf8AreSentEncodedAndAnswered) {
  const aws::AwsApi api = Api();
  for (const std::string& id : {std::string("\xff\xfe"), std::string("i-a\0b", 5), std::string("i-\xc3")}) {
    aws::QueryParams p;
    aws::AddList(&p, "VpcId", {id});
    auto reply = api.Ec2("DescribeVpcs", p);
    EXPECT_FALSE(reply.ok());
    auto reqs = standin_->Requests("DescribeVpcs");
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs.back().signature_ok);
    EXPECT_EQ(reqs.back().Param("VpcId.1"), id);
  }
  auto reply = DescribeVpc(api);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(aws::Items(reply->root(), "vpcSet").size(), 1u);
}

// Replies are read up to the cap: one byte more fails the call, and is
// neither retried nor held whole.
TEST_F(AwsApiTest, RepliesLargerThanTheCapFail) {
  struct Case {
    const char* name;
    size_t cap;
    size_t padding;
    bool ok;
  };
  const Case cases[] = {
      {"small reply, small cap", 4096, 100, true},
      {"over a small cap", 4096, 8192, false},
      {"within the default cap", aws::kMaxEc2ReplyBytes, size_t{1} << 20, true},
      {"over the default cap", aws::kMaxEc2ReplyBytes, aws::kMaxEc2ReplyBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    standin_->PadNext("DescribeVpcs", c.padding);
    aws::ApiOptions o = Options();
    o.max_reply_bytes = c.cap;
    auto reply = DescribeVpc(aws::AwsApi(o, {kKeyId, kSecret, "", {}}));
    EXPECT_EQ(reply.ok(), c.ok) << reply.status();
    if (!c.ok) {
      EXPECT_TRUE(absl::IsResourceExhausted(reply.status())) << reply.status();
      EXPECT_THAT(std::string(reply.status().message()), ::testing::HasSubstr("reply larger than"));
    }
    EXPECT_EQ(standin_->Requests("DescribeVpcs").size(), 1u);
  }
}

// What replies hold at once across the process is bounded: with replies
// of 1 MiB kept, a call whose reply would pass the bound fails (and is
// neither retried nor held), and once the replies are let go the bound's
// room is back and the next call is served.
TEST_F(AwsApiTest, RepliesHeldAtOnceStayWithinTheProcesssBound) {
  const size_t before = aws::ReplyMemoryHeld();
  const size_t bound = before + (size_t{5} << 20);
  const size_t previous = aws::SetReplyMemoryBoundForTest(bound);
  absl::Cleanup restore = [previous] { aws::SetReplyMemoryBoundForTest(previous); };
  // The replies kept here never go by themselves: a short wait for room.
  const auto previous_wait = aws::SetReplyRoomWaitForTest(std::chrono::milliseconds(100));
  absl::Cleanup restore_wait = [previous_wait] { aws::SetReplyRoomWaitForTest(previous_wait); };
  const aws::AwsApi api = Api();
  std::vector<aws::XmlReply> kept;
  absl::Status refused;
  for (int i = 0; i < 12 && refused.ok(); ++i) {
    standin_->PadNext("DescribeVpcs", size_t{1} << 20);
    auto reply = DescribeVpc(api);
    if (!reply.ok()) {
      refused = reply.status();
      break;
    }
    EXPECT_GT(aws::ReplyMemoryHeld(), before + kept.size() * (size_t{1} << 20)) << "each kept reply counts";
    kept.push_back(*std::move(reply));
    EXPECT_LE(aws::ReplyMemoryHeld(), bound);
  }
  EXPECT_GE(kept.size(), 1u);
  EXPECT_TRUE(absl::IsResourceExhausted(refused)) << refused;
  EXPECT_THAT(std::string(refused.message()), ::testing::HasSubstr("replies being read and decoded hold"));
  // The refused reply was not tried again: one request for each reply.
  EXPECT_EQ(standin_->Requests("DescribeVpcs").size(), kept.size() + 1);
  // The kept trees still read.
  EXPECT_EQ(aws::ChildText(aws::Items(kept.front().root(), "vpcSet").front(), "vpcId"), "vpc-1");
  kept.clear();
  EXPECT_EQ(aws::ReplyMemoryHeld(), before);
  standin_->PadNext("DescribeVpcs", size_t{1} << 20);
  auto again = DescribeVpc(api);
  ASSERT_TRUE(again.ok()) << again.status();
}

TEST_F(AwsApiTest, SessionTokenIsSentAndChecked) {
  standin_->AddKey("ASIATEMP", "temp-secret", "token-of-session");
  aws::AwsApi api(Options(), {"ASIATEMP", "temp-secret", "token-of-session", {}});
  ASSERT_TRUE(DescribeVpc(api).ok());
  // The same key without its token is refused by the stand-in.
  aws::AwsApi no_token(Options(), {"ASIATEMP", "temp-secret", "", {}});
  auto bad = DescribeVpc(no_token);
  EXPECT_EQ(aws::ErrorCode(bad.status()), "SignatureDoesNotMatch");
  auto reqs = standin_->Requests("DescribeVpcs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-amz-security-token"), "token-of-session");
  EXPECT_TRUE(reqs[0].signature_ok);
}

TEST_F(AwsApiTest, WrongSecretIsRefusedOnceWithoutRetry) {
  aws::AwsApi api(Options(), {kKeyId, "not-the-secret", "", {}});
  auto r = DescribeVpc(api);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.status().message()), HasSubstr("SignatureDoesNotMatch: "));
  EXPECT_EQ(standin_->Requests("DescribeVpcs").size(), 1u);
  EXPECT_EQ(standin_->bad_signatures(), 1);
}

TEST_F(AwsApiTest, RetriesOnlyThrottlingAndServerErrors) {
  struct Case {
    int fail_times;
    const char* code;
    int status;
    bool ok;
    size_t attempts;
  } cases[] = {
      {7, "RequestLimitExceeded", 503, true, 8},
      {8, "RequestLimitExceeded", 503, true, 9},
      {9, "RequestLimitExceeded", 503, false, 9},
      {2, "InternalError", 500, true, 3},
      {3, "Throttling", 400, true, 4},
      {1, "UnauthorizedOperation", 403, false, 1},
      {1, "InvalidParameterValue", 400, false, 1},
  };
  const aws::AwsApi api = Api();
  for (const auto& c : cases) {
    standin_->ClearRequests();
    standin_->FailNext("DescribeVpcs", c.fail_times, c.code, c.status);
    auto r = DescribeVpc(api);
    EXPECT_EQ(r.ok(), c.ok) << c.code << " x" << c.fail_times << ": " << r.status();
    if (!c.ok) EXPECT_EQ(std::string(r.status().message()), std::string(c.code) + ": injected");
    EXPECT_EQ(standin_->Requests("DescribeVpcs").size(), c.attempts) << c.code << " x" << c.fail_times;
  }
}

// The fence of writes is asked right before each request of an action that
// changes anything, its retries too, and a refusal sends nothing; the
// Describe actions are sent without asking it.
TEST_F(AwsApiTest, AWriteIsSentOnlyWhileItsFenceSaysYes) {
  std::atomic<int> asked{0};
  std::atomic<int> yes_left{0};
  aws::ApiOptions o = Options();
  o.before_write = [&]() -> absl::Status {
    ++asked;
    if (yes_left.load() > 0) {
      --yes_left;
      return absl::OkStatus();
    }
    return absl::UnavailableError("not now");
  };
  const aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
  standin_->WithState(
      [](AwsStandin::State& s) { s.subnets.push_back({"subnet-1", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}}); });
  auto create_tags = [&] {
    aws::QueryParams p;
    aws::AddList(&p, "ResourceId", {"subnet-1"});
    p.push_back({"Tag.1.Key", "Name"});
    p.push_back({"Tag.1.Value", "fenced"});
    return api.Ec2("CreateTags", p);
  };
  struct Case {
    const char* name;
    int yes;           // answers yes before it refuses
    int fail_first;    // throttled replies before the call is served
    bool ok;
    size_t sent;
  } cases[] = {
      {"refused", 0, 0, false, 0},
      {"allowed", 1, 0, true, 1},
      {"allowed, then refused at its retry", 1, 1, false, 1},
      {"allowed at each of its tries", 2, 1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    asked = 0;
    yes_left = c.yes;
    if (c.fail_first > 0) standin_->FailNext("CreateTags", c.fail_first, "RequestLimitExceeded", 503);
    auto r = create_tags();
    EXPECT_EQ(r.ok(), c.ok) << r.status();
    if (!c.ok && c.sent == 0) EXPECT_EQ(r.status().message(), "not now");
    EXPECT_EQ(standin_->Requests("CreateTags").size(), c.sent);
    EXPECT_EQ(asked.load(), static_cast<int>(c.sent) + (c.ok ? 0 : 1));
  }
  asked = 0;
  yes_left = 0;
  EXPECT_TRUE(DescribeVpc(api).ok());
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(aws::IsReadOnlyAction("DescribeNetworkInterfaces"));
  EXPECT_FALSE(aws::IsReadOnlyAction("AssignPrivateIpAddresses"));
  EXPECT_FALSE(aws::IsReadOnlyAction("SomeActionNotKnownHere"));
}

// A yield is a gentler end than a stop: a call under way when its work
// yields still takes its answer within the grace (and the account counts
// as heard), one whose answer does not come within it is cut, and no call
// starts once the yield was asked.
TEST_F(AwsApiTest, ACallUnderWayWhenItsWorkYieldsIsCutOnlyAfterTheGrace) {
  struct Case {
    const char* name;
    bool hang;                       // the account never answers
    std::chrono::milliseconds grace;
    bool answered;
  };
  for (const Case& c : {Case{"answered within the grace", false, std::chrono::seconds(20), true},
                        Case{"not answered", true, std::chrono::milliseconds(200), false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source yield;
    auto heard = std::make_shared<std::atomic<bool>>(false);
    aws::ApiOptions o = Options();
    o.yield = yield.get_token();
    o.yield_grace = c.grace;
    o.heard = heard;
    const aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
    if (c.hang) {
      standin_->Hold(kKeyId);
    } else {
      standin_->SetDelay("DescribeVpcs", std::chrono::milliseconds(1500));
    }
    const int before = standin_->arrivals_of("DescribeVpcs");
    std::optional<absl::StatusOr<aws::XmlReply>> got;
    std::jthread call([&] { got = DescribeVpc(api); });
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return standin_->arrivals_of("DescribeVpcs") > before; },
                                      std::chrono::seconds(20)));
    const auto asked = std::chrono::steady_clock::now();
    yield.request_stop();
    call.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    standin_->Release(kKeyId);
    standin_->SetDelay("DescribeVpcs", std::chrono::milliseconds(0));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ok(), c.answered) << got->status();
    EXPECT_EQ(heard->load(), c.answered);
    // Cut well before the hung call's own time-out (60 s).
    if (c.hang) EXPECT_LT(took, std::chrono::seconds(15));
    // Nothing starts after the yield.
    EXPECT_TRUE(absl::IsCancelled(DescribeVpc(api).status()));
  }
}

// A retry's pause (the account answered with throttling) ends once the
// work yields, as it does at a stop: the pause is not waited out, and no
// further request is sent.
TEST_F(AwsApiTest, AYieldEndsARetrysPause) {
  std::stop_source stop;
  std::stop_source yield;
  aws::ApiOptions o = Options();
  o.stop = stop.get_token();
  o.yield = yield.get_token();
  // An answer on its way when the yield comes is still taken: the call is
  // then in its pause, whichever came first.
  o.yield_grace = std::chrono::seconds(20);
  o.backoff_base = std::chrono::seconds(120);
  o.backoff_cap = std::chrono::seconds(120);
  const aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
  standin_->FailNext("DescribeVpcs", 1, "RequestLimitExceeded", 503);
  const int before = standin_->arrivals_of("DescribeVpcs");
  std::atomic<bool> ended{false};
  std::optional<absl::StatusOr<aws::XmlReply>> got;
  std::jthread call([&] {
    got = DescribeVpc(api);
    ended = true;
  });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return standin_->arrivals_of("DescribeVpcs") > before; },
                                    std::chrono::seconds(20)));
  yield.request_stop();
  const bool ended_at_yield = kuv::testing::WaitFor([&] { return ended.load(); }, std::chrono::seconds(20));
  // A pause the yield did not end ends now, so that the test does.
  stop.request_stop();
  call.join();
  EXPECT_TRUE(ended_at_yield) << "the retry's pause was waited out";
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(absl::IsCancelled(got->status())) << got->status();
  EXPECT_EQ(standin_->arrivals_of("DescribeVpcs"), before + 1);
}

TEST_F(AwsApiTest, ProxyGetsTheUserAndPasswordExactly) {
  std::string error;
  auto proxy = ProxyStandin::Start(&error);
  ASSERT_NE(proxy, nullptr) << error;
  aws::ApiOptions o = Options();
  o.proxy = aws::ProxySettings{"127.0.0.1", proxy->port(), "a@b", "p:/w"};
  aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
  auto r = DescribeVpc(api);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(proxy->Authorizations().size(), 1u);
  EXPECT_EQ(proxy->Authorizations()[0], "Basic " + kuv::utils::Base64Encode("a@b:p:/w"));
  EXPECT_EQ(proxy->Targets()[0], "127.0.0.1:" + std::to_string(standin_->port()));
  EXPECT_TRUE(standin_->Requests("DescribeVpcs")[0].signature_ok);
}

TEST_F(AwsApiTest, SilentPeerEndsWithTheTotalTimeOut) {
  // A listener that accepts at the kernel and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  aws::ApiOptions o = Options();
  o.ec2 = {"https", "127.0.0.1", ntohs(addr.sin_port)};
  o.total_timeout = std::chrono::milliseconds(300);
  aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
  auto r = DescribeVpc(api);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
}

TEST_F(AwsApiTest, OneClientServesManyThreads) {
  const aws::AwsApi api = Api();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (!DescribeVpc(api).ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto reqs = standin_->Requests("DescribeVpcs");
  EXPECT_EQ(reqs.size(), 80u);
  for (const auto& r : reqs) EXPECT_TRUE(r.signature_ok);
}

TEST_F(AwsApiTest, AssumeRoleReturnsTheRoleCredentialsWithTheirExpiry) {
  standin_->SetAssumedRole("arn:aws:iam::123456789012:role/x",
                           {"ASIAASSUMED", "assumed-secret", "assumed-token", "2026-12-18T06:00:00Z"});
  const aws::AwsApi api = Api();
  auto creds = api.AssumeRole("arn:aws:iam::123456789012:role/x", "kuv-xaccess");
  ASSERT_TRUE(creds.ok()) << creds.status();
  EXPECT_EQ(creds->access_key_id, "ASIAASSUMED");
  EXPECT_EQ(creds->session_token, "assumed-token");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(creds->expiry), 1797573600);
  auto sts = standin_->Requests("AssumeRole");
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].face, "sts");
  EXPECT_EQ(sts[0].Param("Version"), "2011-06-15");
  EXPECT_EQ(sts[0].Param("RoleSessionName"), "kuv-xaccess");
  EXPECT_TRUE(sts[0].signature_ok);
  // The assumed credentials sign EC2 calls with their token.
  aws::AwsApi assumed(Options(), *creds);
  EXPECT_TRUE(DescribeVpc(assumed).ok());

  auto denied = api.AssumeRole("arn:aws:iam::123456789012:role/other", "kuv-xaccess");
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(std::string(denied.status().message()), HasSubstr("AccessDenied: "));
}

class MetadataTest : public AwsApiTest {
 protected:
  aws::MetadataClient Client(int retries = 8) const {
    aws::MetadataClient::Options o;
    o.endpoint = {"http", "127.0.0.1", standin_->metadata_port()};
    o.max_retries = retries;
    o.backoff_base = std::chrono::milliseconds(1);
    return aws::MetadataClient(o);
  }
  void SetUp() override {
    AwsApiTest::SetUp();
    standin_->SetRole({"role-1", "ASIAROLE", "role-secret", "role-token", "2026-12-18T07:00:00Z"});
  }
};

TEST_F(MetadataTest, AsksForASessionTokenFirst) {
  standin_->SetTokenMode(AwsStandin::TokenMode::kRequired);
  auto name = Client().Get("iam/security-credentials/");
  ASSERT_TRUE(name.ok()) << name.status();
  EXPECT_EQ(*name, "role-1");
  auto doc = Client().Get("iam/security-credentials/role-1/");
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_THAT(*doc, HasSubstr("\"AccessKeyId\":\"ASIAROLE\""));
  auto reqs = standin_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].action, "PUT /latest/api/token");
  EXPECT_EQ(reqs[1].action, "GET /latest/meta-data/iam/security-credentials/");
  EXPECT_FALSE(reqs[1].Header("x-aws-ec2-metadata-token").empty());
}

TEST_F(MetadataTest, FallsBackToThePlainFormWhenTokensAreRefused) {
  standin_->SetTokenMode(AwsStandin::TokenMode::kRefused);
  auto name = Client().Get("iam/security-credentials/");
  ASSERT_TRUE(name.ok()) << name.status();
  EXPECT_EQ(*name, "role-1");
  auto reqs = standin_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("x-aws-ec2-metadata-token"), "");
}

TEST_F(MetadataTest, MissingPathIsNotRetriedAndDeadServiceIs) {
  auto missing = Client().Get("iam/security-credentials/nobody/");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(standin_->Requests().size(), 2u);  // token and one GET

  // Nothing listens: the client tries 1 + retries times and reports the
  // transport failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  aws::MetadataClient::Options o;
  o.endpoint = {"http", "127.0.0.1", ntohs(addr.sin_port)};
  o.max_retries = 2;
  o.backoff_base = std::chrono::milliseconds(1);
  auto dead = aws::MetadataClient(o).Get("iam/security-credentials/");
  ::close(fd);
  EXPECT_FALSE(dead.ok());
}

TEST_F(AwsApiTest, EndpointOverridesReplaceHostAndPort) {
  ::setenv("KUV_ENDPOINT_AWS_EC2", "127.0.0.1:4443", 1);
  ::setenv("KUV_ENDPOINT_AWS_METADATA", "127.0.0.1:8080", 1);
  ::setenv("KUV_ENDPOINT_AWS_STS", "bad", 1);
  EXPECT_EQ(aws::Ec2Endpoint("eu-west-1").Url(), "https://127.0.0.1:4443/");
  EXPECT_EQ(aws::MetadataEndpoint().Url(), "http://127.0.0.1:8080/");
  EXPECT_EQ(aws::StsEndpoint("eu-west-1").Url(), "https://sts.eu-west-1.amazonaws.com/");
  ::unsetenv("KUV_ENDPOINT_AWS_EC2");
  ::unsetenv("KUV_ENDPOINT_AWS_METADATA");
  ::unsetenv("KUV_ENDPOINT_AWS_STS");
  EXPECT_EQ(aws::Ec2Endpoint("eu-west-1").Url(), "https://ec2.eu-west-1.amazonaws.com/");
  EXPECT_EQ(aws::MetadataEndpoint().Url(), "http://169.254.169.254/");
}

// A reply of another kind from EC2 fails the call with the error, and is
// not retried.
TEST_F(AwsApiTest, AReplyOfAnotherKindFailsTheCall) {
  const aws::AwsApi api = Api();
  standin_->AnswerNextWith("DescribeVpcs", "<a/>");
  auto reply = DescribeVpc(api);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "unexpected reply: <a> where <DescribeVpcsResponse> was expected");
  EXPECT_EQ(standin_->Requests("DescribeVpcs").size(), 1u);
  EXPECT_TRUE(DescribeVpc(api).ok());
}

// Kept connections trust the bundle as it was at their handshake: once the
// bundle's file changes (rewritten, or replaced by another), or a call
// names another bundle, none of them is used again, so an authority taken
// out of the bundle is trusted by no connection.
TEST_F(AwsApiTest, KeptConnectionsGoWhenTheTrustBundleChanges) {
  std::string error;
  auto other = AwsStandin::Start("us-west-2", &error);  // an authority of its own
  ASSERT_NE(other, nullptr) << error;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string ours = read(standin_->ca_file());
  const std::string theirs = read(other->ca_file());
  const std::string dir = ::testing::TempDir() + "/bundle-change-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  kuv::testing::RemoveAtExit(dir);
  const std::string bundle = dir + "/ca.pem";
  auto write = [](const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
  };
  struct Case {
    const char* name;
    std::function<void()> change;  // the endpoint's authority no longer in the bundle
  } cases[] = {
      {"rewritten in place", [&] { std::ofstream(bundle, std::ios::trunc) << theirs; }},
      {"renamed over", [&] { write(bundle, theirs); }},
      {"removed", [&] { std::filesystem::remove(bundle); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(bundle, ours);
    aws::ApiOptions o = Options();
    o.ca_file = bundle;
    const aws::AwsApi api(o, {kKeyId, kSecret, "", {}});
    ASSERT_TRUE(DescribeVpc(api).ok());
    const int connections = standin_->tls_connections();
    ASSERT_TRUE(DescribeVpc(api).ok());
    EXPECT_EQ(standin_->tls_connections(), connections) << "the second call used the kept connection";
    c.change();
    for (int i = 0; i < 3; ++i) {
      auto reply = DescribeVpc(api);
      EXPECT_FALSE(reply.ok()) << "call " << i << " trusted a connection made under the old bundle";
    }
    write(bundle, ours);
    EXPECT_TRUE(DescribeVpc(api).ok());
  }
  // Another bundle named by the call: the kept connections of the way go too.
  write(bundle, ours);
  aws::ApiOptions o = Options();
  o.ca_file = bundle;
  ASSERT_TRUE(DescribeVpc(aws::AwsApi(o, {kKeyId, kSecret, "", {}})).ok());
  o.ca_file = other->ca_file();
  EXPECT_FALSE(DescribeVpc(aws::AwsApi(o, {kKeyId, kSecret, "", {}})).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
