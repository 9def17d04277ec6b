// Cloud tasks: readiness and failure through dependencies, and the VIP
// notification task's reports to the SE resource manager stand-in and the
// event listener stand-in.

#include "controller/cloudconnector/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/cloudconnector/rpc_caller.h"
#include "fixture.h"

namespace kuv::cc_service_test {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<cc::TaskBase> NewTask(cc::TaskStatus status, std::string err = "") {
  auto t = std::make_shared<cc::TaskBase>();
  t->Init("cloud-t", "obj", "o", cc::kAssignIpTask, nullptr);
  if (!err.empty()) t->SetError(err);
  t->SetStatus(status);
  return t;
}

TEST(TaskDependencies, InitSetsItsFieldsAndAFreshId) {
  cc::TaskBase a, b;
  a.Init("cloud-1", "req-obj", "eni-1", cc::kSgTask, nullptr);
  b.Init("cloud-1", "req-obj", "eni-1", cc::kSgTask, nullptr);
  EXPECT_EQ(a.GetCloudID(), "cloud-1");
  EXPECT_EQ(a.GetRequestObjectID(), "req-obj");
  EXPECT_EQ(a.GetObjectID(), "eni-1");
  EXPECT_EQ(a.GetType(), cc::kSgTask);
  EXPECT_EQ(a.GetStatus(), cc::kTaskPending);
  EXPECT_EQ(a.RetryCount(), 3);
  EXPECT_FALSE(a.NeedsRetry());
  EXPECT_EQ(a.GetTaskID().size(), 36u);
  EXPECT_NE(a.GetTaskID(), b.GetTaskID());
  a.Fail("boom");
  EXPECT_EQ(a.GetStatus(), cc::kTaskFailed);
  EXPECT_EQ(a.GetError(), "boom");
}

TEST(TaskDependencies, ReadinessAndFailureTable) {
  struct Case {
    const char* name;
    std::vector<cc::TaskPtr> deps;
    bool ready;
    bool failed;
    std::string text;
  };
  // A pending task whose own dependency failed.
  auto pending_over_failed = NewTask(cc::kTaskPending);
  pending_over_failed->AddDependency(NewTask(cc::kTaskFailed, "deep"));
  // A running task whose dependency failed is passed over.
  auto running_over_failed = NewTask(cc::kTaskRunning);
  running_over_failed->AddDependency(NewTask(cc::kTaskFailed, "hidden"));
  const Case cases[] = {
      {"no dependencies", {}, true, false, ""},
      {"all done", {NewTask(cc::kTaskDone), NewTask(cc::kTaskDone)}, true, false, ""},
      {"one running", {NewTask(cc::kTaskDone), NewTask(cc::kTaskRunning)}, false, false, ""},
      {"one pending", {NewTask(cc::kTaskPending)}, false, false, ""},
      {"first failed one gives its text",
       {NewTask(cc::kTaskDone), NewTask(cc::kTaskFailed, "first"), NewTask(cc::kTaskFailed, "second")}, false, true,
       "first"},
      {"failure under a pending dependency", {NewTask(cc::kTaskRunning), pending_over_failed}, false, true, "deep"},
      {"failure under a running dependency is not looked at", {running_over_failed}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTask(cc::kTaskPending);
    t->SetDependencies(c.deps);
    EXPECT_EQ(cc::TaskReady(*t), c.ready);
    const cc::DependencyFailure f = cc::TaskDependencyFailure(*t);
    EXPECT_EQ(f.failed, c.failed);
    EXPECT_EQ(f.text, c.text);
  }
}

class VipNotify : public Stack {
 protected:
  // Each test's own cloud, so that events of others are told apart.
  const std::string cloud_ = std::string("cloud-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();

  std::shared_ptr<cc::VipFipRequest> Request(cc::RequestType type, std::string cookie, std::string se) {
    auto r = std::make_shared<cc::VipFipRequest>();
    r->Init(cloud_, cloud_, type, ::CLOUD_AWS);
    r->SeID = std::move(se);
    r->Vip = "10.3.0.1";
    r->Mac = "0a:00:00:00:00:09";
    r->Cookie = std::move(cookie);
    r->Vsuuid = "vs-n";
    return r;
  }
  std::shared_ptr<cc::VipNotifyTask> Task(std::vector<std::shared_ptr<const cc::VipFipRequest>> requests) {
    auto t = std::make_shared<cc::VipNotifyTask>();
    t->InitNotify(std::move(requests), cloud_, cloud_, std::make_shared<cc::CCRpcCallerImpl>(), nullptr);
    return t;
  }
};

TEST_F(VipNotify, SuccessReportsSyserrZeroWithoutTextAndTheAttachedEvent) {
  const size_t seen = listener_->Frames().size();
  auto t = Task({Request(cc::kAttachIp, "ck-ok", "se-1a2b")});
  t->Execute();
  EXPECT_EQ(t->GetStatus(), cc::kTaskDone);
  ASSERT_TRUE(standin_->WaitForCount(1, 10s));
  const auto statuses = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-ok");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].se_uuid(), "se-1a2b");
  EXPECT_EQ(statuses[0].vs_uuid(), "vs-n");
  EXPECT_TRUE(statuses[0].has_syserr());
  EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS);
  EXPECT_FALSE(statuses[0].has_status_string());

  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACHED);
  EXPECT_EQ(events[0].obj_uuid(), "sevm-1a2b");
  EXPECT_EQ(events[0].obj_name(), cloud_);
  EXPECT_EQ(events[0].obj_type(), ::CLOUDCONNECTOR);
  EXPECT_EQ(events[0].tenant(), "admin");
  EXPECT_THAT(events[0].related_uuids(), ElementsAre(kClusterUuid, cloud_, "sevm-1a2b", "vs-n"));
  const auto& ip = events[0].event_details().cc_ip_details();
  EXPECT_EQ(ip.cc_id(), cloud_);
  EXPECT_EQ(ip.ip().addr(), "10.3.0.1");
  EXPECT_EQ(ip.se_vm_uuid(), "se-1a2b");
  EXPECT_EQ(ip.mac_addr(), "0a:00:00:00:00:09");
  EXPECT_FALSE(ip.has_error_string());
}

TEST_F(VipNotify, FailureReportsItsTextAndTheFailureEvents) {
  const size_t seen = listener_->Frames().size();
  auto t = Task({Request(cc::kAttachIp, "ck-a", "se-a"), Request(cc::kDetachIp, "ck-d", "se-d")});
  t->Fail("x");
  EXPECT_EQ(t->GetStatus(), cc::kTaskFailed);
  ASSERT_TRUE(standin_->WaitForCount(2, 10s));
  const auto attach = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-a");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(attach[0].status_string(), "x");
  const auto detach = Statuses<::SeVmDetachIpStatus>("NotifySeVmDetachIpStatus", "ck-d");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0].syserr(), ::SYSERR_FAILURE);
  EXPECT_EQ(detach[0].status_string(), "x");

  const auto events = EventsAfter(seen, 2, cloud_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACH_FAILURE);
  EXPECT_EQ(events[1].event_id(), ::CC_IP_DETACH_FAILURE);
  EXPECT_EQ(events[0].event_details().cc_ip_details().error_string(), "x");
}

TEST_F(VipNotify, AnEmptyCookieGivesTheEventOnlyAndAnEmptySeTheClusterUuid) {
  const size_t seen = listener_->Frames().size();
  auto t = Task({Request(cc::kDetachIp, "", "")});
  t->Fail("");
  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id(), ::CC_IP_DETACH_FAILURE);
  EXPECT_EQ(events[0].obj_uuid(), kClusterUuid);
  EXPECT_THAT(events[0].related_uuids(), ElementsAre(kClusterUuid, cloud_, kClusterUuid, "vs-n"));
  EXPECT_FALSE(events[0].event_details().cc_ip_details().has_se_vm_uuid());
  EXPECT_FALSE(events[0].event_details().cc_ip_details().has_error_string());
  // The event went out after any status would have: none was sent.
  for (const auto& r : standin_->Records("SeResMgrService", "NotifySeVmDetachIpStatus")) {
    ::SeVmDetachIpStatus s;
    ASSERT_TRUE(r.As(&s));
    EXPECT_NE(s.vs_uuid(), "vs-n");
  }
}

TEST_F(VipNotify, RequestsOfOtherKindsAndAnEmptyListReportNothing) {
  const size_t seen = listener_->Frames().size();
  auto other = Request(cc::kDeleteVip, "ck-del", "se-x");
  auto t = Task({other});
  t->Execute();
  auto empty = Task({});
  empty->Execute();
  EXPECT_EQ(empty->GetStatus(), cc::kTaskDone);
  // A marker event after them: it is the only new one.
  auto marker = Task({Request(cc::kAttachIp, "", "se-marker")});
  marker->Execute();
  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].obj_uuid(), "sevm-marker");
  EXPECT_TRUE(Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-del").empty());
}

}  // namespace
}  // namespace kuv::cc_service_test

namespace kuv::cc_service_test {
namespace {

TEST(AgentLogLine, TimeLevelMessageThenSortedFieldsQuotedWhenNeeded) {
  const struct {
    std::string msg;
    cc::AgentLogger::Fields fields;
    std::string line;
  } cases[] = {
      {"plain", {}, "time=2026-01-02T03:04:05Z level=info msg=plain"},
      {"two words", {{"zone", "a"}, {"cloud", "c-1"}},
       "time=2026-01-02T03:04:05Z level=info msg=\"two words\" cloud=c-1 zone=a"},
      {"quote \" and\nline", {{"empty", ""}, {"eq", "a=b"}},
       "time=2026-01-02T03:04:05Z level=info msg=\"quote \\\" and\\nline\" empty=\"\" eq=\"a=b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cc::AgentLogger::FormatLine("2026-01-02T03:04:05Z", "info", c.msg, c.fields), c.line);
  }
  EXPECT_EQ(cc::AgentLogFileName("../a b/é"), "cc_agent_go_.._a_b___.log");
}

// Request text reaches the cloud's log (a consolidated request names every
// address and SE of its batch): a value of megabytes is written cut to
// 4 KiB with its length, never split inside a character.
TEST(AgentLogLine, LongValuesAreCutWithTheirLength) {
  const std::string huge(1 << 20, 'x');
  const std::string line =
      cc::AgentLogger::FormatLine("2026-01-02T03:04:05Z", "info", "consolidated request: map[" + huge, {{"vip", huge}});
  EXPECT_EQ(line, "time=2026-01-02T03:04:05Z level=info msg=\"consolidated request: map[" + std::string(4096 - 26, 'x') +
                      "... (1048602 bytes)\" vip=\"" + std::string(4096, 'x') + "... (1048576 bytes)\"");
  // 4095 bytes of x, then a two-byte character across the cut: left out whole.
  const std::string across = std::string(4095, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(cc::AgentLogger::FormatLine("t", "info", across, {}),
            "time=t level=info msg=\"" + std::string(4095, 'x') + "... (4101 bytes)\"");
  const std::string exact(4096, 'y');
  EXPECT_EQ(cc::AgentLogger::FormatLine("t", "info", exact, {}), "time=t level=info msg=" + exact);
}

}  // namespace
}  // namespace kuv::cc_service_test
