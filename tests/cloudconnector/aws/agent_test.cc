// The AWS cloud agent against the local AWS stand-in: its initialisation
// (access attempts and events, management networks, refresh by credential
// expiry), and its direct answers through the service: network lookup, SE
// power actions and SE status.

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/cc_utils.h"
#include "system.pb.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/listening_port.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AgentTest : public Stack {
 protected:
  // A new agent for the cloud, made as the service makes them.
  static std::shared_ptr<cc::AwsAgent> Make(const ::Cloud& cloud, cc::AwsAgentOptions options = AgentOptions()) {
    auto agent = cc::AwsAgentFactory(options)(cloud, *dsclient_, *rpc_, {}, {});
    return std::dynamic_pointer_cast<cc::AwsAgent>(agent);
  }
  // The cloud "cloud-static", which prefers static routes, saved and its
  // agent ready, in a VPC without a default route.
  static bool SaveStaticRoutesCloud() {
    ::Cloud cloud = AwsCloud("cloud-static", "aws-static");
    cloud.set_prefer_static_routes(true);
    SaveCloud(cloud);
    const bool ready = testing::WaitFor([] {
      auto a = cc::GetCloudAgent("cloud-static");
      return a != nullptr && cc::AgentReady(*a);
    }, 20s);
    aws_->WithState([](AwsStandin::State& s) { s.route_tables[1].routes.resize(1); });
    return ready;
  }
  static int Count(const std::string& action) { return static_cast<int>(aws_->Requests(action).size()); }
  static std::vector<::EventLog> OfType(const std::vector<::EventLog>& events, ::EventId id) {
    std::vector<::EventLog> out;
    for (const auto& e : events) {
      if (e.event_id() == id) out.push_back(e);
    }
    return out;
  }
  static std::string Rfc3339In(absl::Duration d) {
    return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now() + d, absl::UTCTimeZone());
  }
};

TEST_F(AgentTest, MissingRegionFailsAtOnceWithoutEventOrAttempt) {
  const size_t seen = Frames();
  // A wait before a second attempt far longer than a loaded machine takes
  // to make the agent: "at once" is before that wait.
  cc::AwsAgentOptions options = AgentOptions();
  options.access_retry_wait = 10s;
  const auto start = std::chrono::steady_clock::now();
  ::Cloud cloud = AwsCloud("cloud-noregion", "aws-noregion");
  cloud.mutable_aws_configuration()->clear_region();
  auto agent = Make(cloud, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, options.access_retry_wait);
  auto status = agent->GetCloudStatus();
  EXPECT_EQ(status->state(), ::CLOUD_STATE_FAILED);
  EXPECT_EQ(status->reason(), "Missing awscfg or region");
  EXPECT_EQ(Count("DescribeVpcs"), 0);
  // An agent that succeeds afterwards sends its event; none came before it
  // for the cloud without region.
  Make(AwsCloud("cloud-after", "aws-after"));
  EventsAfter(seen, 1, "aws-after");
  EXPECT_THAT(EventsAfter(seen, 0, "aws-noregion", 0ms), IsEmpty());
}

TEST_F(AgentTest, AccessAttemptsEventsAndStatus) {
  struct Case {
    const char* name;
    int failures;  // DescribeVpcs refusals before the probe passes
    ::CloudState state;
    int successes, failure_events;
  };
  const Case cases[] = {
      {"aws-fail3", 3, ::CLOUD_STATE_FAILED, 0, 1},
      {"aws-second", 1, ::CLOUD_STATE_PLACEMENT_READY, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->ClearRequests();
    aws_->FailNext("DescribeVpcs", c.failures, "UnauthorizedOperation", 403);
    const size_t seen = Frames();
    const auto start = std::chrono::steady_clock::now();
    auto agent = Make(AwsCloud(std::string("cloud-") + c.name, c.name));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.failures * AgentOptions().access_retry_wait);
    auto status = agent->GetCloudStatus();
    EXPECT_EQ(status->state(), c.state);
    const auto events = EventsAfter(seen, c.successes + c.failure_events, c.name);
    ASSERT_EQ(OfType(events, ::AWS_ACCESS_SUCCESS).size(), static_cast<size_t>(c.successes));
    const auto failures = OfType(events, ::AWS_ACCESS_FAILURE);
    ASSERT_EQ(failures.size(), static_cast<size_t>(c.failure_events));
    if (c.failure_events > 0) {
      EXPECT_THAT(status->reason(), HasSubstr("injected"));
      EXPECT_EQ(failures[0].event_details().aws_infra_details().error_string(), status->reason());
      EXPECT_EQ(failures[0].event_details().aws_infra_details().vpc_id(), "vpc-1");
      EXPECT_EQ(Count("DescribeVpcs"), 3);
    } else {
      EXPECT_FALSE(status->has_reason());
    }
  }
}

TEST_F(AgentTest, ManagementNetworkPerZone) {
  struct Case {
    const char* name;
    std::string zones;
    ::CloudState state;
    std::map<std::string, std::string> mgmt;
  };
  const Case cases[] = {
      // By "Name" tag (the cloud's default), by id and by CIDR block.
      {"aws-byname", "", ::CLOUD_STATE_PLACEMENT_READY, {{"us-west-2a", "subnet-mgmt"}}},
      {"aws-byid", "zones { availability_zone: \"us-west-2b\" mgmt_network_name: \"x\" mgmt_network_uuid: \"subnet-b\" }",
       ::CLOUD_STATE_PLACEMENT_READY, {{"us-west-2a", "subnet-mgmt"}, {"us-west-2b", "subnet-b"}}},
      {"aws-bycidr", "zones { availability_zone: \"us-west-2b\" mgmt_network_name: \"10.0.2.0/24\" }",
       ::CLOUD_STATE_PLACEMENT_READY, {{"us-west-2a", "subnet-mgmt"}, {"us-west-2b", "subnet-b"}}},
      // A subnet that matches but lies in another zone does not count.
      {"aws-otherzone", "zones { availability_zone: \"us-west-2b\" mgmt_network_name: \"10.0.1.0/24\" }",
       ::CLOUD_STATE_FAILED, {{"us-west-2a", "subnet-mgmt"}, {"us-west-2b", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = Frames();
    auto agent = Make(AwsCloud(std::string("cloud-") + c.name, c.name, c.zones));
    auto status = agent->GetCloudStatus();
    EXPECT_EQ(status->state(), c.state);
    EXPECT_FALSE(status->has_reason());
    EXPECT_EQ(*agent->GetMgmtNW(), c.mgmt);
    EXPECT_EQ(OfType(EventsAfter(seen, 1, c.name), ::AWS_ACCESS_SUCCESS).size(), 1u);
    if (c.state == ::CLOUD_STATE_FAILED) {
      EXPECT_THAT(AgentLogText(c.name), HasSubstr("Management network for AZ us-west-2b not found"));
    } else {
      EXPECT_EQ(agent->GetVpcCidr(), "10.0.0.0/16");
    }
  }
}

TEST_F(AgentTest, RefreshBeforeTemporaryCredentialsExpire) {
  struct Case {
    const char* name;
    absl::Duration left;
    int initialisations;  // by Refresh(false); each asks DescribeVpcs twice (probe, VPC range)
  };
  const Case cases[] = {{"aws-exp29", absl::Minutes(29), 1}, {"aws-exp31", absl::Minutes(31), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->SetRole({"worker-role", "ASIAROLEKEY", "role-secret-value", "role-session-token", Rfc3339In(c.left)});
    ::Cloud cloud = AwsCloud(std::string("cloud-") + c.name, c.name);
    cloud.mutable_aws_configuration()->clear_access_key_id();
    cloud.mutable_aws_configuration()->clear_secret_access_key();
    auto agent = Make(cloud);
    ASSERT_EQ(agent->GetCloudStatus()->state(), ::CLOUD_STATE_PLACEMENT_READY);
    EXPECT_NE(agent->Expiry(), std::chrono::system_clock::time_point{});
    const int before = Count("DescribeVpcs");
    agent->Refresh(false);
    EXPECT_EQ(Count("DescribeVpcs") - before, 2 * c.initialisations);
    EXPECT_EQ(AgentLogText(c.name).find("refresh token running on") != std::string::npos, c.initialisations > 0);
  }
  // Keys without expiry: a ready agent is only re-initialised when forced.
  auto keyed = Make(AwsCloud("cloud-aws-keys", "aws-keys"));
  int before = Count("DescribeVpcs");
  keyed->Refresh(false);
  EXPECT_EQ(Count("DescribeVpcs"), before);
  keyed->Refresh(true);
  EXPECT_EQ(Count("DescribeVpcs"), before + 2);
  EXPECT_THAT(AgentLogText("aws-keys"), HasSubstr("Force is set, re initializing the cloud"));
}

// A system proxy that never answers, taken out a moment later: the clouds'
// refreshes through it run side by side, and the correction stops them, so
// each cloud takes it within one refresh, stays ready throughout and
// reports no failed access.
TEST_F(AgentTest, AProxyThatNeverAnswersIsCorrectedWithinOneRefresh) {
  constexpr int kClouds = 5;
  auto name = [](int i) { return "aws-px-" + std::to_string(i); };
  auto uuid = [](int i) { return "cloud-px-" + std::to_string(i); };
  for (int i = 0; i < kClouds; ++i) ASSERT_NO_FATAL_FAILURE(SaveReadyCloud(AwsCloud(uuid(i), name(i))));
  testing::ListeningPort hole;  // takes connections into its backlog, never answers
  ASSERT_GT(hole.port, 0);
  const size_t seen = Frames();
  std::vector<size_t> marks;
  for (int i = 0; i < kClouds; ++i) marks.push_back(AgentLogText(name(i)).size());
  auto since_mark = [&](int i) { return AgentLogText(name(i)).substr(marks[i]); };
  auto save_sys = [](const ::SystemConfiguration& sys) {
    ASSERT_TRUE((*ds_)->Save("systemconfiguration", sys.uuid(), &sys, nullptr).ok());
    ASSERT_TRUE((*ds_)->DbNotify("SystemConfiguration", "", sys.uuid(), false, false, false).ok());
  };
  auto sys = Text<::SystemConfiguration>("uuid: \"sys-px\" proxy_configuration { host: \"127.0.0.1\" port: " +
                                         std::to_string(hole.port) + " }");
  absl::Cleanup restore = [&] {
    sys.clear_proxy_configuration();
    save_sys(sys);
    (void)(*ds_)->Delete("systemconfiguration", "sys-px");
    for (int i = 0; i < kClouds; ++i) DeleteCloud(uuid(i));
  };
  ASSERT_NO_FATAL_FAILURE(save_sys(sys));
  // Each cloud's forced refresh begins, none waiting for another's.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (int i = 0; i < kClouds; ++i) {
          if (since_mark(i).find("Attempting AWS access") == std::string::npos) return false;
        }
        return true;
      },
      8s))
      << "the refreshes through the proxy did not run side by side";
  sys.clear_proxy_configuration();
  ASSERT_NO_FATAL_FAILURE(save_sys(sys));
  // The refreshes through the proxy stop, publishing nothing; the next ones
  // reach EC2 directly.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (int i = 0; i < kClouds; ++i) {
          const std::string text = since_mark(i);
          const size_t stopped = text.find("initialization stopped before its end");
          if (stopped == std::string::npos || text.find("AWS access success", stopped) == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      20s))
      << since_mark(0);
  for (int i = 0; i < kClouds; ++i) {
    SCOPED_TRACE(name(i));
    auto agent = std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(uuid(i)));
    ASSERT_NE(agent, nullptr);
    EXPECT_TRUE(cc::AgentReady(*agent));
    EXPECT_FALSE(agent->GetProxy().proxy.has_value());
    EXPECT_THAT(since_mark(i), Not(HasSubstr("Failed to access AWS")));
    EXPECT_THAT(OfType(EventsAfter(seen, 0, name(i), 0ms), ::AWS_ACCESS_FAILURE), IsEmpty());
  }
}

TEST_F(AgentTest, ParkingCacheAndAccessInfo) {
  auto agent = std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud));
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->GetParkingnic("10.0.1.100"), "eni-park");
  const int lookups = Count("DescribeNetworkInterfaces");
  // A second address of the cached subnet: the subnet is asked, the
  // parking interface not looked up again.
  EXPECT_EQ(agent->GetParkingnic("10.0.1.5"), "eni-park");
  EXPECT_EQ(Count("DescribeNetworkInterfaces") - lookups, 1);
  EXPECT_EQ(agent->GetParkingnic("10.0.7.7"), "");

  SaveGroup("seg-1", "ingress_access_data: SG_INGRESS_ACCESS_VPC");
  auto access = agent->GetAccessInfo("sevm-i-se1");
  ASSERT_TRUE(access.ok()) << access.status();
  EXPECT_EQ(access->data, ::SG_INGRESS_ACCESS_VPC);
  EXPECT_EQ(access->mgmt, ::SG_INGRESS_ACCESS_ALL);
  ASSERT_TRUE((*ds_)->Delete("serviceenginegroup", "seg-1").ok());
  EXPECT_FALSE(agent->GetAccessInfo("se-i-se1").ok());
}

TEST_F(AgentTest, ReinitialisedClientSparesWhatTheEarlierOneHandedOut) {
  // A task may still hold the client of before a re-initialisation while the
  // next one allocates through the new client on the same parking interface.
  auto agent = Make(AwsCloud("cloud-aws-reinit", "aws-reinit"));
  auto earlier = agent->GetAwsClient();
  ASSERT_NE(earlier, nullptr);
  auto got = earlier->AllocatePrivateVips("eni-park", 1, **dsclient_);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  agent->Refresh(true);
  auto later = agent->GetAwsClient();
  ASSERT_NE(later, earlier);
  ASSERT_TRUE(later->AllocatePrivateVips("eni-park", 1, **dsclient_).ok());
  const auto parked = Secondaries("eni-park");
  EXPECT_THAT(parked, Contains(got->front()));
  // The address parked before either allocation, held by no virtual
  // service, is cleaned as ever.
  EXPECT_THAT(parked, Not(Contains("10.0.1.100")));

  // A cloud update replaces the agent: the new one spares what the one
  // before handed out.
  auto replaced = Make(AwsCloud("cloud-aws-reinit", "aws-reinit"));
  ASSERT_NE(replaced, agent);
  auto third = replaced->GetAwsClient();
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(third->AllocatePrivateVips("eni-park", 1, **dsclient_).ok());
  EXPECT_THAT(Secondaries("eni-park"), Contains(got->front()));
}

// An agent asked to give way as its initialisation publishes what it made,
// a moment the service's give-way may hit among many clouds.
class YieldedAsItEnds : public cc::AwsAgent {
 public:
  YieldedAsItEnds(cc::AwsAgentOptions options, std::stop_source* yield)
      : AwsAgent(std::move(options)), yield_(yield) {}
  bool SetCloudStatus(::CloudState state, const std::string& reason) override {
    if (state == ::CLOUD_STATE_PLACEMENT_READY) yield_->request_stop();
    return AwsAgent::SetCloudStatus(state, reason);
  }

 private:
  std::stop_source* yield_;
};

TEST_F(AgentTest, AYieldAsTheInitialisationEndsLeavesItsClientServing) {
  std::stop_source yield;
  auto agent = std::make_shared<YieldedAsItEnds>(AgentOptions(), &yield);
  agent->Initialize(AwsCloud("cloud-aws-yielded", "aws-yielded"), *dsclient_, *rpc_);
  agent->SetCloudStatus(::CLOUD_STATE_IN_PROGRESS, "");
  agent->AttemptInit({}, yield.get_token());
  ASSERT_TRUE(yield.stop_requested()) << "the yield came as the initialisation ended";
  ASSERT_TRUE(cc::AgentReady(*agent));
  auto client = agent->GetAwsClient();
  ASSERT_NE(client, nullptr);
  // The ready agent's client serves the cloud's later work: no call of it
  // is refused as cut short by the yield that came too late to matter.
  const int before = Count("DescribeAddresses");
  auto fips = client->GetFip("", {{"domain", "vpc"}});
  EXPECT_TRUE(fips.ok()) << fips.status();
  EXPECT_EQ(Count("DescribeAddresses") - before, 1) << "the call reached EC2";
}

TEST_F(AgentTest, AfterARestartParkedAddressesAreSparedForTheGracePeriod) {
  // The process before may have handed out any parked address moments ago:
  // the first allocations of a cloud the process has just met take none
  // back. 10.0.1.100 is held by no virtual service.
  aws_->WithState(Baseline);
  cc::AwsAgentOptions options = AgentOptions();
  options.parking_hold_after_start = std::chrono::minutes(10);
  auto agent = Make(AwsCloud("cloud-aws-restarted", "aws-restarted"), options);
  auto client = agent->GetAwsClient();
  ASSERT_NE(client, nullptr);
  aws_->ClearRequests();
  auto got = client->AllocatePrivateVips("eni-park", 1, **dsclient_);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
  EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
}

// ---- network lookup ----

::cc_lookup_nw_rsp Lookup(const std::string& cloud, const std::string& ips, const std::string& zone = "") {
  std::string text = "cc_id: \"" + cloud + "\" tenant_uuid: \"admin\" " + ips;
  if (!zone.empty()) text += " availability_zone: \"" + zone + "\"";
  return Stack::Call<::cc_lookup_nw_rsp>("cc_lookup_nw", Text<::cc_lookup_nw_req>(text));
}

std::string Ip(const std::string& addr, const std::string& extra = "") {
  return "ips { ip { addr: \"" + addr + "\" type: V4 } " + extra + " } ";
}

TEST_F(AgentTest, LookupSteps) {
  struct Case {
    const char* name;
    std::string ips, zone;
    ::Syserr status;
    std::vector<std::pair<std::string, std::string>> found;  // address, subnet
    std::string port;  // of the first entry
    std::string line;  // in the agent log
  };
  const Case cases[] = {
      {"no addresses", "", "", ::SYSERR_SUCCESS, {}, "", ""},
      {"interface", Ip("10.0.1.5"), "", ::SYSERR_SUCCESS, {{"10.0.1.5", "subnet-vip"}}, "eni-se1",
       "Found eni eni-se1 subnet subnet-vip 10.0.1.0/24 for IP 10.0.1.5"},
      {"pre-resolved", Ip("10.0.1.77", "resolved_subnet: \"subnet-vip\""), "us-west-2a", ::SYSERR_SUCCESS,
       {{"10.0.1.77", "subnet-vip"}}, "", "Use pre-resolved network/subnet subnet-vip for IP 10.0.1.77"},
      {"direct", Ip("10.0.1.78"), "", ::SYSERR_SUCCESS, {{"10.0.1.78", "subnet-vip"}}, "",
       "Found directly connected network/subnet subnet-vip for IP 10.0.1.78"},
      {"local with zone", Ip("10.0.5.5"), "us-west-2a", ::SYSERR_SUCCESS, {{"10.0.5.5", "subnet-mgmt"}}, "",
       "Found indirectly connected network/subnet subnet-mgmt nhop local for IP 10.0.5.5"},
      {"igw fallback", Ip("10.0.5.6"), "", ::SYSERR_SUCCESS, {{"10.0.5.6", "subnet-vip"}}, "",
       "Found NHop via 1st subnet subnet-vip using igw for IP 10.0.5.6"},
      {"route to igw", Ip("192.168.3.3"), "", ::SYSERR_SUCCESS, {{"192.168.3.3", "subnet-vip"}}, "",
       "result rtab rtb-pub pfx 0.0.0.0/0 nhop igw-1 in subnet subnet-vip for IP 192.168.3.3"},
      {"only direct kept", Ip("10.0.1.5") + Ip("10.0.5.7", "only_direct: true"), "", ::SYSERR_CC_SVC_INVALID_DATA,
       {{"10.0.1.5", "subnet-vip"}}, "eni-se1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rsp = Lookup(kCloud, c.ips, c.zone);
    EXPECT_EQ(rsp.ret_status(), c.status) << rsp.ShortDebugString();
    ASSERT_EQ(rsp.ip_networks_size(), static_cast<int>(c.found.size())) << rsp.ShortDebugString();
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(rsp.ip_networks(i).ip().addr(), c.found[i].first);
      EXPECT_EQ(rsp.ip_networks(i).subnet_uuid(), c.found[i].second);
      EXPECT_EQ(rsp.ip_networks(i).network_uuid(), c.found[i].second);
    }
    if (!c.found.empty()) EXPECT_EQ(rsp.ip_networks(0).port_uuid(), c.port);
    if (!c.line.empty()) EXPECT_THAT(AgentLogText(kCloudName), HasSubstr(c.line));
    if (c.status == ::SYSERR_CC_SVC_INVALID_DATA) {
      EXPECT_EQ(rsp.ret_string(), "Cannot find a matching network/subnet for IP [10.0.5.7]");
    }
  }
  const auto first = Lookup(kCloud, Ip("10.0.1.78")).ip_networks(0);
  EXPECT_EQ(first.subnet_prefix().ip_addr().addr(), "10.0.1.0");
  EXPECT_EQ(first.subnet_prefix().mask(), 24);
  EXPECT_EQ(first.availability_zone(), "us-west-2a");
}

TEST_F(AgentTest, LookupThroughStaticRoutes) {
  ASSERT_TRUE(SaveStaticRoutesCloud());
  struct Case {
    const char* name;
    testing::RecordingServices::Answer answer;
    ::Syserr status;
    std::string line;
  };
  const Case cases[] = {
      {"next hop in a subnet",
       testing::RecordingServices::Answer::Reply(
           "ip_nexthops { ip { addr: \"172.16.0.1\" type: V4 } nexthop { addr: \"10.9.9.9\" type: V4 } "
           "nexthop { addr: \"10.0.1.9\" type: V4 } }"),
       ::SYSERR_SUCCESS, "Got static NHop 10.0.1.9 for 172.16.0.1 via subnet subnet-vip"},
      {"no next hop", testing::RecordingServices::Answer::Reply("ip_nexthops { ip { addr: \"172.16.0.1\" type: V4 } }"),
       ::SYSERR_CC_SVC_INVALID_DATA, "No static NHop config for ip 172.16.0.1"},
      {"query fails", testing::RecordingServices::Answer::Fail("network manager down"), ::SYSERR_CC_SVC_INVALID_DATA,
       "next hops could not be looked up: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    standin_->Script("NetworkMgrService", "IpToNexthops", c.answer);
    const auto rsp = Lookup("cloud-static", Ip("172.16.0.1"));
    EXPECT_EQ(rsp.ret_status(), c.status) << rsp.ShortDebugString();
    EXPECT_THAT(AgentLogText("aws-static"), HasSubstr(c.line));
    EXPECT_EQ(standin_->Records("NetworkMgrService", "IpToNexthops").size(), 1u);
  }
  EXPECT_THAT(AgentLogText("aws-static"), HasSubstr("Static NHop 10.9.9.9 not in any active network/subnet: ip 172.16.0.1"));
}

// A failed listing of the interfaces says nothing of where an address is:
// the lookup answers that failure, whether the interface step comes first
// or after the static and AWS route steps, and never a subnet in place of
// the interface that holds the address (10.0.1.5 is on eni-se1).
TEST_F(AgentTest, ALookupWhoseInterfaceListingFailsAnswersTheFailure) {
  ASSERT_TRUE(SaveStaticRoutesCloud());
  auto by_address = [](const AwsStandin::Request& r) {
    for (const auto& [name, value] : r.params) {
      if (value == "addresses.private-ip-address") return true;
    }
    return false;
  };
  const struct {
    const char* name;
    std::string cloud;
    int times, status;
    const char* code;
  } cases[] = {
      {"interfaces first, refused", kCloud, 1, 403, "UnauthorizedOperation"},
      {"interfaces first, failing past the retries", kCloud, 9, 500, "InternalError"},
      {"static routes first, refused", "cloud-static", 1, 403, "UnauthorizedOperation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    standin_->Script("NetworkMgrService", "IpToNexthops", testing::RecordingServices::Answer::Reply(""));
    aws_->FailNextWhen("DescribeNetworkInterfaces", by_address, c.times, c.code, c.status);
    const auto rsp = Lookup(c.cloud, Ip("10.0.1.5"));
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_CC_AGENT_ACCESSERR) << rsp.ShortDebugString();
    EXPECT_THAT(rsp.ret_string(), HasSubstr(c.code));
    EXPECT_EQ(rsp.ip_networks_size(), 0);
  }
  // Answered, the address is found on its interface.
  const auto rsp = Lookup(kCloud, Ip("10.0.1.5"));
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  ASSERT_EQ(rsp.ip_networks_size(), 1);
  EXPECT_EQ(rsp.ip_networks(0).port_uuid(), "eni-se1");
}

// ---- SE actions and status ----

TEST_F(AgentTest, SeActions) {
  auto state = [](AwsStandin::State& s) {
    Baseline(s);
    s.instances.push_back({"i-pend", "vpc-1", "us-west-2a", 0, {{"KUVCLOUD_UUID", kCloud}}, {}, {}});
    s.instances.push_back({"i-stop", "vpc-1", "us-west-2a", 80, {{"KUVCLOUD_UUID", kCloud}}, {}, {}});
    s.instances.push_back({"i-far", "vpc-2", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {}, {}});
    // A customer's instance in the cloud's VPC, and an SE of another cloud.
    s.instances.push_back({"i-cust", "vpc-1", "us-west-2a", 16, {}, {}, {}});
    s.instances.push_back({"i-other", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", "cloud-other"}}, {}, {}});
  };
  struct Case {
    const char* se;
    ::cc_sevm_action action;
    ::Syserr status;
    std::string text;    // ret_string
    std::string called;  // the one power action sent, or none
  };
  const Case cases[] = {
      {"se-i-se1", ::CC_SEVM_ACTION_POWERON, ::SYSERR_SUCCESS, "", ""},
      {"se-i-se1", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_SUCCESS, "", "StopInstances"},
      {"sevm-i-se1", ::CC_SEVM_ACTION_REBOOT, ::SYSERR_SUCCESS, "", "RebootInstances"},
      {"i-stop", ::CC_SEVM_ACTION_POWERON, ::SYSERR_SUCCESS, "", "StartInstances"},
      {"i-stop", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_SUCCESS, "", ""},
      {"se-i-pend", ::CC_SEVM_ACTION_POWERON, ::SYSERR_CC_AGENT_ACCESSERR,
       "Cannot perform CC_SEVM_ACTION_POWERON op on VM in pending state", ""},
      {"se-i-far", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_CC_AGENT_ACCESSERR,
       "SE Instance i-far is in vpc vpc-2, not in the cloud's vpc vpc-1", ""},
      {"i-cust", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_CC_AGENT_ACCESSERR,
       "instance i-cust is not an SE of cloud cloud-aws: refused", ""},
      {"se-i-other", ::CC_SEVM_ACTION_REBOOT, ::SYSERR_CC_AGENT_ACCESSERR,
       "instance i-other is not an SE of cloud cloud-aws: refused", ""},
      {"", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_CC_AGENT_ACCESSERR, "SE id '' names no instance: refused", ""},
      {"se-", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_CC_AGENT_ACCESSERR, "SE id 'se-' names no instance: refused", ""},
      {"sevm-", ::CC_SEVM_ACTION_REBOOT, ::SYSERR_CC_AGENT_ACCESSERR, "SE id 'sevm-' names no instance: refused", ""},
      {"se-i-unknown", ::CC_SEVM_ACTION_POWEROFF, ::SYSERR_CC_AGENT_ACCESSERR,
       "InvalidInstanceID.NotFound: The instance ID 'i-unknown' does not exist", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.se) + " " + ::cc_sevm_action_Name(c.action));
    aws_->WithState(state);
    aws_->ClearRequests();
    ::cc_se_action_req req;
    req.set_cc_id(kCloud);
    req.set_se_vm_uuid(c.se);
    req.set_action(c.action);
    const auto rsp = Call<::cc_rsp>("cc_se_action", req);
    EXPECT_EQ(rsp.ret_status(), c.status);
    EXPECT_EQ(rsp.ret_string(), c.text);
    std::vector<std::string> power;
    for (const auto& a : Actions()) {
      if (a == "StopInstances" || a == "StartInstances" || a == "RebootInstances") power.push_back(a);
    }
    if (c.called.empty()) {
      EXPECT_THAT(power, IsEmpty());
    } else {
      ASSERT_EQ(power, std::vector<std::string>{c.called});
      const std::string bare = controller::cloudconnector::Ccuuid(c.se);
      EXPECT_EQ(aws_->Requests(c.called)[0].Param("InstanceId.1"), bare);
    }
  }
}

TEST_F(AgentTest, SeStatus) {
  ::cc_check_se_status_req req;
  req.set_cc_id(kCloud);
  req.set_se_vm_uuid("se-i-se1");
  auto rsp = Call<::cc_check_se_status_rsp>("cc_check_se_status", req);
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(rsp.powerstate(), "poweredOn");
  auto vm = (*dsclient_)->DsGetSeVM("sevm-i-se1");
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->powerstate(), "poweredOn");

  // A vanished instance: the SE resource manager is told, the VM runtime
  // is dropped.
  SaveSe("i-gone", "seg-1", "cookie-gone");
  SaveSeVm("i-gone", "sg-se1");
  req.set_se_vm_uuid("sevm-i-gone");
  rsp = Call<::cc_check_se_status_rsp>("cc_check_se_status", req);
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_FALSE(rsp.has_powerstate());
  ASSERT_TRUE(testing::WaitFor([] { return !standin_->Records("SeResMgrService", "NotifySeVmCreateStatus").empty(); }));
  ::SeVmCreateStatus sent;
  ASSERT_TRUE(standin_->Records("SeResMgrService", "NotifySeVmCreateStatus")[0].As(&sent));
  EXPECT_EQ(sent.uuid(), "se-i-gone");
  EXPECT_EQ(sent.status(), 8033);
  EXPECT_EQ(sent.status_string(), "SE Instance not found in AWS");
  EXPECT_EQ(sent.cookie(), "cookie-gone");
  EXPECT_FALSE((*dsclient_)->DsGetSeVM("sevm-i-gone").ok());
  EXPECT_THAT(AgentLogText(kCloudName), HasSubstr("SE Instance sevm-i-gone not found in AWS"));

  // Not found and no SE in the datastore.
  req.set_se_vm_uuid("se-i-unknown");
  rsp = Call<::cc_check_se_status_rsp>("cc_check_se_status", req);
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_CC_AGENT_DS_FAILED);

  // An empty id is no SE: never answered from the account's first instance.
  for (const char* id : {"", "se-", "sevm-"}) {
    SCOPED_TRACE(id);
    aws_->ClearRequests();
    req.set_se_vm_uuid(id);
    rsp = Call<::cc_check_se_status_rsp>("cc_check_se_status", req);
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_CC_AGENT_ACCESSERR);
    EXPECT_FALSE(rsp.has_powerstate());
    EXPECT_THAT(aws_->Requests("DescribeInstances"), IsEmpty());
  }
}

// Answers that wait on a slow EC2 never take every worker of the task
// queue: beyond the bound they are answered busy at once, and an attach
// (which only queues work) is answered while they wait. (With more reads
// than workers the attach would wait for the slow ones to end.)
TEST_F(AgentTest, SlowLookupsLeaveWorkersForQueueingCalls) {
  aws_->WithState(Baseline);
  aws_->SetDelay("DescribeInstances", 8s);
  absl::Cleanup undelay = [] { aws_->SetDelay("DescribeInstances", 0ms); };
  ::cc_check_se_status_req req;
  req.set_cc_id(kCloud);
  req.set_se_vm_uuid("se-i-se1");
  std::vector<std::future<::cc_check_se_status_rsp>> reads;
  for (int i = 0; i < 6; ++i) {
    reads.push_back(std::async(std::launch::async, [req] { return Call<::cc_check_se_status_rsp>("cc_check_se_status", req); }));
  }
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // With 4 slots (the tests' bound), two of the six find every one taken.
  ASSERT_TRUE(testing::WaitFor([&] { return std::count_if(reads.begin(), reads.end(), ready) == 2; }, 6s));
  ::cc_attach_ip_req attach;
  attach.set_cc_id(kCloud);
  attach.set_mac_addr(kSeMac);
  attach.set_se_vm_uuid("se-i-se1");
  attach.mutable_ip_pfx()->mutable_ip_addr()->set_addr("10.0.1.100");
  attach.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
  attach.mutable_ip_pfx()->set_mask(32);
  attach.set_vs_uuid("vs-slow");
  attach.set_cookie("ck-slow");
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach).ret_status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), ready), 2);  // the slow ones still wait
  int busy = 0, answered = 0;
  for (auto& f : reads) {
    const auto rsp = f.get();
    if (rsp.ret_status() == ::SYSERR_FAILURE) {
      ++busy;
      EXPECT_EQ(rsp.ret_string(), "cc_check_se_status not answered: 4 answers already wait on the cloud");
    } else if (rsp.ret_status() == ::SYSERR_SUCCESS) {
      ++answered;
    }
  }
  aws_->SetDelay("DescribeInstances", 0ms);
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(answered, 4);
}

// ---- what the stand-in answers as EC2 does ----

TEST_F(AgentTest, StandinRefusesUnknownInstancesAndPowerActionsWithoutIds) {
  auto agent = Make(AwsCloud("cloud-ec2-like", "aws-ec2-like"));
  auto client = agent->GetAwsClient();
  ASSERT_NE(client, nullptr);
  auto unknown = client->getInstances("i-nope", {});
  EXPECT_EQ(cc::aws::ErrorCode(unknown.status()), "InvalidInstanceID.NotFound");
  auto known = client->getInstances("i-se1", {});
  ASSERT_TRUE(known.ok()) << known.status();
  EXPECT_EQ(known->size(), 1u);
  for (auto action : {&cc::AwsClient::stopInstance, &cc::AwsClient::startInstance, &cc::AwsClient::rebootInstance}) {
    EXPECT_EQ(cc::aws::ErrorCode(((*client).*action)("").status()), "MissingParameter");
  }
  EXPECT_EQ(aws_->Snapshot().instances[0].state_code, 16);
}

// A lookup still waiting on the network manager when the program ends: its
// answer is sent while the process exits, after main's statics are gone,
// and must not crash it (the test's process ends cleanly or ctest fails it).
// Last of the agent's tests: until the peer's time-out the lookup holds a
// place among the answers that wait and keeps the task queue from taking
// more reads, which the tests of slow reads count on.
TEST_F(AgentTest, ProgramEndsCleanlyWhileALookupWaitsOnItsPeer) {
  ASSERT_TRUE(SaveStaticRoutesCloud());
  standin_->Script("NetworkMgrService", "IpToNexthops", testing::RecordingServices::Answer::NoReply());
  const auto req = Text<::cc_lookup_nw_req>("cc_id: \"cloud-static\" tenant_uuid: \"admin\" " + Ip("172.16.0.1"));
  std::thread([req] {
    ::cc_lookup_nw_rsp rsp;
    (void)tq_->Invoke({}, "/CloudConnectorGoService/cc_lookup_nw", req, &rsp);
  }).detach();
  ASSERT_TRUE(testing::WaitFor([] { return standin_->Records("NetworkMgrService", "IpToNexthops").size() == 1; }, 20s));
}

}  // namespace
}  // namespace kuv::cc_aws_test
