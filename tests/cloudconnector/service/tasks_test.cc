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

// SetStatus runs last, so the task ends in the status asked for even when an error text was set
// first. An empty `err` leaves the error untouched.
std::shared_ptr<cc::TaskBase> NewTask(cc::TaskStatus status, std::string err = "") {
  auto t = std::make_shared<cc::TaskBase>();
  t->Init("cloud-t", "obj", "o", cc::kAssignIpTask, nullptr);
  if (!err.empty()) t->SetError(err);
  t->SetStatus(status);
  return t;
}

// Both tasks get identical arguments, so the differing ids must come from Init itself. The
// expected 36 characters are the length of a UUID in its usual hyphenated text form.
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
    // Order matters: when several dependencies failed, the earliest in the list supplies the text,
    // as "first" does ahead of "second" below.
    std::vector<cc::TaskPtr> deps;
    bool ready;
    bool failed;
    std::string text;
  };
  // A pending task whose own dependency failed.
  auto pending_over_failed = NewTask(cc::kTaskPending);
  // The failure sits one level down, so finding "deep" needs a walk through the pending dependency
  // to its own dependencies.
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
    // Ready and failed are separate answers. With one dependency done and one running, both are
    // false: the task simply has to wait.
    EXPECT_EQ(cc::TaskReady(*t), c.ready);
    const cc::DependencyFailure f = cc::TaskDependencyFailure(*t);
    EXPECT_EQ(f.failed, c.failed);
    EXPECT_EQ(f.text, c.text);
  }
}

// Builds requests and notification tasks that tests run directly, by Execute or Fail, without a
// scheduler. The requests share one address, MAC and service, so a test tells its statuses apart
// by cookie and its events by cloud.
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
  // Taken before the task runs, so that EventsAfter can skip the frames that were already there.
  const size_t seen = listener_->Frames().size();
  auto t = Task({Request(cc::kAttachIp, "ck-ok", "se-1a2b")});
  t->Execute();
  EXPECT_EQ(t->GetStatus(), cc::kTaskDone);
  ASSERT_TRUE(standin_->WaitForCount(1, 10s));
  const auto statuses = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-ok");
  // An ASSERT, because the lines below index the first element and must not run on an empty
  // result.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].se_uuid(), "se-1a2b");
  EXPECT_EQ(statuses[0].vs_uuid(), "vs-n");
  // Reading an unset protobuf field quietly gives its default, so presence is checked apart from
  // the value: success has to be sent explicitly.
  EXPECT_TRUE(statuses[0].has_syserr());
  EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS);
  EXPECT_FALSE(statuses[0].has_status_string());

  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACHED);
  // The event names the SE by its VM id: the "se-" prefix of the request's "se-1a2b" becomes
  // "sevm-". The details checked further down keep the request's own form.
  EXPECT_EQ(events[0].obj_uuid(), "sevm-1a2b");
  EXPECT_EQ(events[0].obj_name(), cloud_);
  EXPECT_EQ(events[0].obj_type(), ::CLOUDCONNECTOR);
  EXPECT_EQ(events[0].tenant(), "admin");
  // ElementsAre checks the order too: cluster, cloud, SE VM, then virtual service.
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
  // One task carries both kinds, so each request has to be routed by its own type to the attach or
  // the detach notification.
  auto t = Task({Request(cc::kAttachIp, "ck-a", "se-a"), Request(cc::kDetachIp, "ck-d", "se-d")});
  // Fail is called with no Execute before it: failing the task is enough to send the reports, and
  // its text reaches every request in the task.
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
  // The events come in the order of the requests in the task, attach first.
  EXPECT_EQ(events[0].event_id(), ::CC_IP_ATTACH_FAILURE);
  EXPECT_EQ(events[1].event_id(), ::CC_IP_DETACH_FAILURE);
  EXPECT_EQ(events[0].event_details().cc_ip_details().error_string(), "x");
}

TEST_F(VipNotify, AnEmptyCookieGivesTheEventOnlyAndAnEmptySeTheClusterUuid) {
  const size_t seen = listener_->Frames().size();
  auto t = Task({Request(cc::kDetachIp, "", "")});
  // An empty failure text still makes a failure event, but its error_string stays unset instead of
  // being set to an empty string.
  t->Fail("");
  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id(), ::CC_IP_DETACH_FAILURE);
  EXPECT_EQ(events[0].obj_uuid(), kClusterUuid);
  // The cluster UUID appears twice: once in its own place and once standing in for the SE VM that
  // the request doesn't name.
  EXPECT_THAT(events[0].related_uuids(), ElementsAre(kClusterUuid, cloud_, kClusterUuid, "vs-n"));
  EXPECT_FALSE(events[0].event_details().cc_ip_details().has_se_vm_uuid());
  EXPECT_FALSE(events[0].event_details().cc_ip_details().has_error_string());
  // The event went out after any status would have: none was sent.
  for (const auto& r : standin_->Records("SeResMgrService", "NotifySeVmDetachIpStatus")) {
    ::SeVmDetachIpStatus s;
    ASSERT_TRUE(r.As(&s));
    // With no cookie to search by, the service id identifies this request. Every request of the
    // fixture carries "vs-n", so the check relies on no detach status from another test being
    // among the records.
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
  // The marker has no cookie, so it adds an event but no status. Waiting for it replaces a sleep:
  // an event from either earlier task would show up beside it or in its place.
  marker->Execute();
  const auto events = EventsAfter(seen, 1, cloud_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].obj_uuid(), "sevm-marker");
  EXPECT_TRUE(Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-del").empty());
}

// A stop that cuts accepted work short tells each caller what was done:
// success where the address moved, a failure where the move was cut or had
// not begun; a notification that runs after the report sends nothing more.
TEST_F(VipNotify, AStopThatCutsWorkShortReportsWhatEachAcceptedRequestDid) {
  auto moved = Request(cc::kAttachIp, "ck-cut-moved", "se-m");
  auto cut = Request(cc::kDetachIp, "ck-cut-running", "se-c");
  auto queued = Request(cc::kAttachIp, "ck-cut-queued", "se-q");
  auto reported = Request(cc::kAttachIp, "ck-cut-reported", "se-r");
  // Accepted records that a status is owed to each request. `queued` is never passed to Covers
  // below, which is what makes it count as work that had not begun.
  for (const auto& r : {moved, cut, queued, reported}) cc::GetOwedStatuses().Accepted(r);
  // The move is done, its security group's task still runs: success.
  auto moved_notify = Task({moved});
  auto assign = NewTask(cc::kTaskDone);
  moved_notify->AddDependency(assign);
  // Built by hand because NewTask makes only kAssignIpTask tasks. The type matters here: a
  // security group task still running must not turn a finished move into a failure.
  auto sg = std::make_shared<cc::TaskBase>();
  sg->Init(cloud_, cloud_, "sg", cc::kSgTask, nullptr);
  sg->SetStatus(cc::kTaskRunning);
  moved_notify->AddDependency(sg);
  cc::GetOwedStatuses().Covers(moved_notify);
  auto cut_notify = Task({cut});
  cut_notify->AddDependency(NewTask(cc::kTaskRunning));
  cc::GetOwedStatuses().Covers(cut_notify);
  // Its move is done, so the report itself sends the success. Executing this task afterwards must
  // not send a second one.
  auto reported_notify = Task({reported});
  reported_notify->AddDependency(NewTask(cc::kTaskDone));
  cc::GetOwedStatuses().Covers(reported_notify);

  // A lower bound, since the record is reached through a shared accessor and could hold more than
  // these four. The caller is a temporary that lives only until this statement ends, so the
  // pointer must not be used after the call returns.
  EXPECT_GE(cc::GetOwedStatuses().ReportCutShort(std::make_shared<cc::CCRpcCallerImpl>().get()), 4);
  // Its notification comes after the report: nothing more is sent (a
  // marker sent after it arrives alone).
  reported_notify->Execute();
  // The marker was never passed to Accepted, so it is sent normally. Once its status is in, a
  // repeated one for "ck-cut-reported" would have arrived before it.
  Task({Request(cc::kAttachIp, "ck-cut-marker", "se-x")})->Execute();
  ASSERT_EQ(testing::CcStatuses<::SeVmAttachIpStatus>(*standin_, "NotifySeVmAttachIpStatus", "ck-cut-marker", 1).size(),
            1u);
  struct Want {
    const char* cookie;
    bool attach;
    ::Syserr code;
    std::string text;
  };
  const Want wants[] = {
      {"ck-cut-moved", true, ::SYSERR_SUCCESS, ""},
      {"ck-cut-running", false, ::SYSERR_FAILURE,
       "not carried out whole: the cloud connector stopped while its work ran"},
      {"ck-cut-queued", true, ::SYSERR_FAILURE, "not carried out: the cloud connector stopped before its work began"},
      {"ck-cut-reported", true, ::SYSERR_SUCCESS, ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.cookie);
    ::Syserr code = ::SYSERR_SUCCESS;
    // Attach and detach statuses are different message types, so both branches copy into these
    // common variables.
    std::string text;
    size_t n = 0;
    if (w.attach) {
      const auto st = testing::CcStatuses<::SeVmAttachIpStatus>(*standin_, "NotifySeVmAttachIpStatus", w.cookie, 1);
      n = st.size();
      if (n > 0) code = st[0].syserr(), text = st[0].status_string();
    } else {
      const auto st = testing::CcStatuses<::SeVmDetachIpStatus>(*standin_, "NotifySeVmDetachIpStatus", w.cookie, 1);
      n = st.size();
      if (n > 0) code = st[0].syserr(), text = st[0].status_string();
    }
    // Stops before the comparisons, because with no status the initial success code and empty text
    // would pass for a real result. A second status for "ck-cut-reported" would make this 2.
    ASSERT_EQ(n, 1u) << "one status each";
    EXPECT_EQ(code, w.code);
    EXPECT_EQ(text, w.text);
  }
  // Reporting settles each entry, including the one whose own notification ran late, so nothing
  // stays owed.
  EXPECT_EQ(cc::GetOwedStatuses().OwedForTest(), 0u);
}

}  // namespace
}  // namespace kuv::cc_service_test

namespace kuv::cc_service_test {
namespace {

// A value is written bare unless it is empty or holds a space, an equals sign, a quote or a
// newline. Fields are sorted by name, so zone given before cloud is written after it.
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
  // Slashes and spaces each become an underscore while dots stay. The last three underscores are
  // one for the slash and two for "é", which is two bytes in UTF-8.
  EXPECT_EQ(cc::AgentLogFileName("../a b/é"), "cc_agent_go_.._a_b___.log");
}

// Request text reaches the cloud's log (a consolidated request names every
// address and SE of its batch): a value of megabytes is written cut to
// 4 KiB with its length, never split inside a character.
TEST(AgentLogLine, LongValuesAreCutWithTheirLength) {
  const std::string huge(1 << 20, 'x');
  const std::string line =
      cc::AgentLogger::FormatLine("2026-01-02T03:04:05Z", "info", "consolidated request: map[" + huge, {{"vip", huge}});
  // The limit applies to each value, not to the line. The message's prefix is 26 bytes, leaving
  // 4070 of x within 4096, and the length given is that of the whole value: 26 + 1048576 =
  // 1048602. The vip value has no space of its own but is quoted, as the added length note
  // contains spaces.
  EXPECT_EQ(line, "time=2026-01-02T03:04:05Z level=info msg=\"consolidated request: map[" + std::string(4096 - 26, 'x') +
                      "... (1048602 bytes)\" vip=\"" + std::string(4096, 'x') + "... (1048576 bytes)\"");
  // 4095 bytes of x, then a two-byte character across the cut: left out whole.
  const std::string across = std::string(4095, 'x') + "\xc3\xa9" + "tail";
  // The full length is 4095 + 2 + 4 = 4101 bytes. Cutting at 4096 would keep only the first byte
  // of the two-byte character, so the cut moves back to 4095.
  EXPECT_EQ(cc::AgentLogger::FormatLine("t", "info", across, {}),
            "time=t level=info msg=\"" + std::string(4095, 'x') + "... (4101 bytes)\"");
  // Exactly 4096 bytes is still within the limit: the value is written whole, with no length note
  // and so no quotes.
  const std::string exact(4096, 'y');
  EXPECT_EQ(cc::AgentLogger::FormatLine("t", "info", exact, {}), "time=t level=info msg=" + exact);
}

}  // namespace
}  // namespace kuv::cc_service_test
