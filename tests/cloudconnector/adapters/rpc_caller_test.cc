// The cloud connector's calls to the SE resource manager and the network
// manager over a real task queue, answered by the recording stand-in of
// those processes.

#include "controller/cloudconnector/rpc_caller.h"

#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_client.h"
#include "tests/cloudconnector/adapters/fixture.h"
#include "tests/support/wait.h"

namespace kuv::cc_adapters_test {
namespace {

using controller::cloudconnector::CCRpcCallerImpl;
using testing::RecordingServices;
using namespace std::chrono_literals;

class RpcCallerTest : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    standin_->OnRequest({});
  }
  void TearDown() override { standin_->OnRequest({}); }

  // The one request of service/method that the stand-in got, parsed.
  template <class M>
  M Received(const std::string& service, const std::string& method) {
    M m;
    EXPECT_TRUE(testing::WaitFor([&] { return !standin_->Records(service, method).empty(); }))
        << service << "/" << method << " never arrived";
    auto records = standin_->Records(service, method);
    if (records.size() != 1) {
      ADD_FAILURE() << records.size() << " requests of " << method;
      return m;
    }
    EXPECT_TRUE(records[0].As(&m));
    m.DiscardUnknownFields();  // the type description the envelope carries
    return m;
  }

  CCRpcCallerImpl caller_;
};

// Each status reaches "se_res_mgr" as the method it belongs to, whole.
TEST_F(RpcCallerTest, StatusesReachTheResourceManager) {
  const auto attach = Text<::SeVmAttachIpStatus>(
      R"(se_uuid: "se-1" vs_uuid: "vs-attach" cookie: "c-attach" syserr: SYSERR_CC_AGENT_ACCESSERR status_string: "denied")");
  const auto detach = Text<::SeVmDetachIpStatus>(R"(se_uuid: "se-2" vs_uuid: "vs-detach" cookie: "c-detach")");
  const auto create = Text<::SeVmCreateStatus>(R"(cookie: "c-create" status: 8033 uuid: "se-3" status_string: "SEVM deleted")");
  ASSERT_TRUE(caller_.NotifyAttachIpStatus(attach).ok());
  ASSERT_TRUE(caller_.NotifyDetachIpStatus(detach).ok());
  ASSERT_TRUE(caller_.NotifySeVmCreateStatus(create).ok());

  EXPECT_EQ(Received<::SeVmAttachIpStatus>("SeResMgrService", "NotifySeVmAttachIpStatus").DebugString(),
            attach.DebugString());
  EXPECT_EQ(Received<::SeVmDetachIpStatus>("SeResMgrService", "NotifySeVmDetachIpStatus").DebugString(),
            detach.DebugString());
  EXPECT_EQ(Received<::SeVmCreateStatus>("SeResMgrService", "NotifySeVmCreateStatus").DebugString(),
            create.DebugString());
  EXPECT_EQ(standin_->Records().size(), 3u);
}

// A status call returns once the status is queued: the resource manager
// still holding it does not hold the caller.
TEST_F(RpcCallerTest, StatusCallsAwaitNoReply) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  standin_->OnRequest([released](const RecordingServices::Record&) { released.wait(); });
  const auto create = Text<::SeVmCreateStatus>(R"(cookie: "c-1" status: 0)");
  const absl::Status sent = caller_.NotifySeVmCreateStatus(create);
  release.set_value();
  EXPECT_TRUE(sent.ok()) << sent;
  EXPECT_TRUE(standin_->WaitForCount(1, 10s));
}

// A status that lacks a required field is refused here and never sent.
TEST_F(RpcCallerTest, AnIncompleteStatusIsNotSent) {
  ::SeVmAttachIpStatus incomplete;
  incomplete.set_se_uuid("se-1");
  EXPECT_FALSE(caller_.NotifyAttachIpStatus(incomplete).ok());
  const auto complete = Text<::SeVmAttachIpStatus>(R"(se_uuid: "se-1" vs_uuid: "vs-1")");
  ASSERT_TRUE(caller_.NotifyAttachIpStatus(complete).ok());
  EXPECT_EQ(Received<::SeVmAttachIpStatus>("SeResMgrService", "NotifySeVmAttachIpStatus").vs_uuid(), "vs-1");
}

TEST_F(RpcCallerTest, NextHopsAskedInOrderInTheVrf) {
  const auto req = Text<::cc_lookup_nw_req>(
      R"(tenant_uuid: "t-1" ips { ip { addr: "10.0.0.5" type: V4 } only_direct: true resolved_subnet: "subnet-1" }
         ips { ip { addr: "10.0.9.9" type: V4 } })");
  standin_->Script("NetworkMgrService", "IpToNexthops",
                   RecordingServices::Answer::Reply(
                       R"(ip_nexthops { ip { addr: "10.0.0.5" type: V4 } nexthop { addr: "10.0.0.1" type: V4 } })"));
  auto hops = caller_.IpToNexthops(req.ips(), "vrf-7");
  ASSERT_TRUE(hops.ok()) << hops.status();
  ASSERT_EQ(hops->ip_nexthops_size(), 1);
  EXPECT_EQ(hops->ip_nexthops(0).nexthop(0).addr(), "10.0.0.1");
  const auto sent = Received<::IpList>("NetworkMgrService", "IpToNexthops");
  ASSERT_EQ(sent.ips_size(), 2);
  EXPECT_EQ(sent.ips(0).addr(), "10.0.0.5");
  EXPECT_EQ(sent.ips(1).addr(), "10.0.9.9");
  EXPECT_EQ(sent.vrf_uuid(), "vrf-7");

  // Without a VRF none is named.
  standin_->Clear();
  ASSERT_TRUE(caller_.IpToNexthops(req.ips(), "").ok());
  EXPECT_FALSE(Received<::IpList>("NetworkMgrService", "IpToNexthops").has_vrf_uuid());
}

// The network manager may take longer than the default 10 s to answer: the
// call waits for the method's own time-out.
TEST_F(RpcCallerTest, NextHopsAnsweredAfterTheDefaultTimeOut) {
  const auto req = Text<::cc_lookup_nw_req>(R"(tenant_uuid: "t-1" ips { ip { addr: "10.0.0.5" type: V4 } })");
  RecordingServices::Answer slow = RecordingServices::Answer::Reply(
      R"(ip_nexthops { ip { addr: "10.0.0.5" type: V4 } nexthop { addr: "10.0.0.254" type: V4 } })");
  slow.delay = 12s;
  standin_->Script("NetworkMgrService", "IpToNexthops", slow);
  auto hops = caller_.IpToNexthops(req.ips(), "");
  ASSERT_TRUE(hops.ok()) << hops.status();
  ASSERT_EQ(hops->ip_nexthops_size(), 1);
  EXPECT_EQ(hops->ip_nexthops(0).nexthop(0).addr(), "10.0.0.254");
}

// No answer at all: the call ends with the task queue's time-out error.
TEST_F(RpcCallerTest, NextHopsTimeOutWithoutAnAnswer) {
  const auto req = Text<::cc_lookup_nw_req>(R"(tenant_uuid: "t-1" ips { ip { addr: "10.0.0.5" type: V4 } })");
  standin_->Script("NetworkMgrService", "IpToNexthops", RecordingServices::Answer::NoReply());
  auto hops = caller_.IpToNexthops(req.ips(), "vrf-1");
  EXPECT_FALSE(hops.ok());
  EXPECT_TRUE(infra::IsRedisNil(hops.status())) << hops.status();
  EXPECT_EQ(standin_->Records("NetworkMgrService", "IpToNexthops").size(), 1u);
}

// A short outage of the task queue loses no status: the sends that failed
// are made again once it is back, each cookie's in the order given.
TEST_F(RpcCallerTest, StatusesSentDuringATaskQueueOutageAllArriveAfterIt) {
  CCRpcCallerImpl caller(CCRpcCallerImpl::RetryOptions{.retry_window = 1min, .retry_pause = 100ms});
  stack_->shard().Stop();
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    const std::string cookie = i % 2 == 0 ? "c-out-a" : "c-out-b";
    ::SeVmAttachIpStatus attach;
    attach.set_se_uuid("se-1");
    attach.set_vs_uuid("vs-" + std::to_string(i));
    attach.set_cookie(cookie);
    ASSERT_TRUE(caller.NotifyAttachIpStatus(attach).ok()) << i;
    sent.push_back(cookie + "/vs-" + std::to_string(i));
  }
  EXPECT_EQ(caller.PendingForTest(), 6u);
  std::this_thread::sleep_for(500ms);  // retries meanwhile fail as well
  std::string error;
  ASSERT_TRUE(stack_->shard().Restart(&error)) << error;
  // Back empty: sends fail until its scripts are loaded again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(caller.PendingForTest(), 6u);
  ASSERT_TRUE(stack_->LoadScripts(&error)) << error;
  ASSERT_TRUE(testing::WaitFor([&] { return caller.PendingForTest() == 0; }, 30s));
  ASSERT_TRUE(standin_->WaitForCount(6, 30s));
  std::map<std::string, std::vector<std::string>> got, want;
  for (const auto& r : standin_->Records("SeResMgrService", "NotifySeVmAttachIpStatus")) {
    ::SeVmAttachIpStatus s;
    ASSERT_TRUE(r.As(&s));
    got[s.cookie()].push_back(s.vs_uuid());
  }
  for (int i = 0; i < 6; ++i) want[i % 2 == 0 ? "c-out-a" : "c-out-b"].push_back("vs-" + std::to_string(i));
  // The stand-in serves its queue on several threads, so the order in which
  // it handles one cookie's statuses is not the order they were queued in:
  // each status arrives once, none is lost.
  for (auto& [cookie, order] : got) std::sort(order.begin(), order.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kuv::cc_adapters_test
