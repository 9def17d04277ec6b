// Per-cloud schedulers and the shared runner with scripted agents: batching
// per object id, reconciles, update-VIP batches beside cloud batches, empty
// generations, failures along dependency chains and removed schedulers.
// The agents are of a cloud type the reconcile loop passes over, so only
// the test queues their requests.

#include "controller/cloudconnector/task_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "controller/cloudconnector/task_runner.h"
#include "fixture.h"

namespace kuv::cc_service_test {
namespace {

using testing::Gate;
using testing::Journal;
using testing::ScriptedAgent;
using testing::StepTask;
using ::testing::ElementsAre;

class Scheduling : public Stack {
 protected:
  // A ready agent and a scheduler for the cloud.
  std::shared_ptr<ScriptedAgent> Agent(const std::string& cloud) {
    auto agent = std::make_shared<ScriptedAgent>();
    ::Cloud c;
    c.set_uuid(cloud);
    c.set_name(cloud);
    c.set_vtype(::CLOUD_VCENTER);
    agent->Initialize(c, nullptr, std::make_shared<cc::CCRpcCallerImpl>());
    cc::AddCloudAgent(agent);
    scheduler_ = cc::CreateTaskSchedulerInstance(cloud);
    cloud_ = cloud;
    return agent;
  }
  cc::RequestPtr Attach(const std::string& vip) {
    auto r = std::make_shared<cc::VipFipRequest>();
    r->Init(cloud_, cloud_, cc::kAttachIp, ::CLOUD_VCENTER);
    r->Vip = vip;
    return r;
  }
  cc::RequestPtr Reconcile() { return std::make_shared<cc::ReconcileRequest>(cloud_, ::CLOUD_VCENTER); }
  cc::RequestPtr UpdateVip(const std::string& subnet) {
    auto r = std::make_shared<cc::UpdateVipRequest>();
    r->Init(cloud_, subnet, cc::kUpdateVip, ::CLOUD_VCENTER);
    return r;
  }
  void Queue(cc::RequestPtr r) { ASSERT_TRUE(scheduler_->QueueRequest(std::move(r))); }
  // Waits until the scheduler's loop took `n` requests of this cloud.
  bool WaitReceived(testing::LogCapture& log, size_t n) {
    return testing::WaitFor([&] {
      size_t seen = 0;
      for (const auto& l : log.Lines()) {
        if (l.text.find("Received request {") != std::string::npos &&
            l.text.find("cloudUUID:" + cloud_ + " ") != std::string::npos) {
          ++seen;
        }
      }
      return seen >= n;
    });
  }
  static std::vector<std::string> Labels(const std::vector<cc::RequestPtr>& batch) {
    std::vector<std::string> out;
    for (const auto& r : batch) out.push_back(testing::RequestLabel(*r));
    return out;
  }

  void TearDown() override {
    cc::RemoveTaskSchedulerInstance(cloud_);
    cc::DeleteCloudAgent(cloud_);
  }

  cc::TaskSchedulerPtr scheduler_;
  std::string cloud_;
};

TEST_F(Scheduling, TwoReconcilesDuringABatchRunOnceAloneAfterIt) {
  testing::LogCapture log;
  auto agent = Agent("sched-rec");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  Queue(Attach("10.0.1.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.1.1"));
  Queue(Reconcile());
  Queue(Reconcile());
  ASSERT_TRUE(WaitReceived(log, 3));
  gate->Open();
  ASSERT_TRUE(agent->generator().WaitForBatches(2));
  ASSERT_TRUE(Journal::Get().WaitFor("end:reconcile:" + cloud_));
  // A later request runs next: the second reconcile is gone.
  Queue(Attach("10.0.1.2"));
  ASSERT_TRUE(Journal::Get().WaitFor("end:attach:10.0.1.2"));
  const auto batches = agent->generator().Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(Labels(batches[0]), ElementsAre("attach:10.0.1.1"));
  EXPECT_THAT(Labels(batches[1]), ElementsAre("reconcile:" + cloud_));
  EXPECT_THAT(Labels(batches[2]), ElementsAre("attach:10.0.1.2"));
}

TEST_F(Scheduling, AnAttachWaitingWithAReconcileRunsBeforeIt) {
  testing::LogCapture log;
  auto agent = Agent("sched-order");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  Queue(Attach("10.0.2.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.2.1"));
  Queue(Reconcile());
  Queue(Attach("10.0.2.2"));
  Queue(Attach("10.0.2.3"));
  ASSERT_TRUE(WaitReceived(log, 4));
  gate->Open();
  ASSERT_TRUE(agent->generator().WaitForBatches(3));
  ASSERT_TRUE(Journal::Get().WaitFor("end:reconcile:" + cloud_));
  const auto batches = agent->generator().Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(Labels(batches[1]), ElementsAre("attach:10.0.2.2", "attach:10.0.2.3"));
  EXPECT_THAT(Labels(batches[2]), ElementsAre("reconcile:" + cloud_));
  EXPECT_LT(Journal::Get().IndexOf("end:attach:10.0.2.3"), Journal::Get().IndexOf("start:reconcile:" + cloud_));
}

TEST_F(Scheduling, AnUpdateVipBatchRunsBesideABusyCloudBatch) {
  auto agent = Agent("sched-beside");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetScript([&](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
    cc::TaskList tasks;
    for (const auto& r : batch) {
      // Only the cloud's own batch waits for the gate.
      auto t = std::make_shared<StepTask>(testing::RequestLabel(*r), r->GetType() == cc::kAttachIp ? gate : nullptr);
      t->Init(a.GetCloudID(), r->GetObjectID(), r->GetObjectID(), cc::kAssignIpTask, nullptr);
      tasks.push_back(t);
    }
    return tasks;
  });
  Queue(Attach("10.0.3.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.3.1"));
  Queue(UpdateVip("subnet-beside"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:updatevip:subnet-beside"));
  EXPECT_EQ(Journal::Get().IndexOf("end:attach:10.0.3.1"), -1) << "the cloud batch was still in progress";
  gate->Open();
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.3.1"));
}

TEST_F(Scheduling, AnEmptyGenerationFreesTheObjectIdAtOnce) {
  auto agent = Agent("sched-empty");
  agent->generator().SetScript([&](const std::vector<cc::RequestPtr>& batch, ScriptedAgent&) {
    if (testing::RequestLabel(*batch.front()) == "attach:10.0.4.1") return cc::TaskList{};
    return agent->generator().DefaultTasks(batch);
  });
  Queue(Attach("10.0.4.1"));
  Queue(Attach("10.0.4.2"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.4.2"));
  EXPECT_EQ(Journal::Get().IndexOf("start:attach:10.0.4.1"), -1);
}

TEST_F(Scheduling, AFailureFailsTheWholeChainWithItsTextWithoutRunningIt) {
  auto agent = Agent("sched-chain");
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<StepTask> a, b, c;
  agent->generator().SetScript([&](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& ag) {
    if (testing::RequestLabel(*batch.front()) != "attach:10.0.5.1") return ag.generator().DefaultTasks(batch);
    a = std::make_shared<StepTask>("chain-a", gate, "A broke", true);
    b = std::make_shared<StepTask>("chain-b");
    c = std::make_shared<StepTask>("chain-c");
    for (auto& t : {a, b, c}) t->Init(ag.GetCloudID(), cloud_, "", cc::kAssignIpTask, nullptr);
    b->AddDependency(a);
    c->AddDependency(b);
    return cc::TaskList{c, b, a};  // dependents first: the order must not matter
  });
  testing::LogCapture log;
  Queue(Attach("10.0.5.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:chain-a"));
  EXPECT_EQ(b->GetStatus(), cc::kTaskPending);
  EXPECT_EQ(c->GetStatus(), cc::kTaskPending);
  gate->Open();
  // The whole batch came back: the object id takes the next request.
  Queue(Attach("10.0.5.2"));
  ASSERT_TRUE(Journal::Get().WaitFor("end:attach:10.0.5.2"));
  for (const auto& t : {b, c}) {
    SCOPED_TRACE(t->label());
    EXPECT_EQ(t->GetStatus(), cc::kTaskFailed);
    EXPECT_EQ(t->GetError(), "A broke");
    EXPECT_EQ(t->executions(), 0);
  }
  // Both dependents went back to the scheduler together, in the pass that
  // followed A's completion.
  std::string together;
  for (const auto& l : log.Lines()) {
    if (l.text.find("task done : " + b->GetTaskID()) != std::string::npos) together += "b";
    if (l.text.find("task done : " + c->GetTaskID()) != std::string::npos) together += "c";
  }
  EXPECT_THAT(together, ::testing::AnyOf("bc", "cb"));
}

TEST_F(Scheduling, ACompletionForARemovedSchedulerIsLogged) {
  testing::LogCapture log;
  auto agent = Agent("sched-gone");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  Queue(Attach("10.0.6.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.6.1"));
  cc::RemoveTaskSchedulerInstance("sched-gone");
  EXPECT_EQ(cc::GetTaskSchedulerInstance("sched-gone"), nullptr);
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::INFO, "Stopping scheduler for cloud : sched-gone"); }));
  gate->Open();
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::WARNING, "scheduler for cloud sched-gone not found"); }));
}

TEST_F(Scheduling, ASecondCreationStartsNoSecondLoop) {
  testing::LogCapture log;
  auto agent = Agent("sched-once");
  EXPECT_EQ(cc::CreateTaskSchedulerInstance("sched-once"), scheduler_);
  EXPECT_EQ(cc::GetTaskSchedulerInstance("sched-once"), scheduler_);
  cc::RemoveTaskSchedulerInstance("sched-none");  // nothing to remove
  Queue(Attach("10.0.7.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("end:attach:10.0.7.1"));
  int starts = 0;
  for (const auto& l : log.Lines()) starts += l.text.find("Starting scheduler for cloud: sched-once") != std::string::npos;
  EXPECT_EQ(starts, 1);
}

TEST_F(Scheduling, StateDumpsAreWrittenByTheLoops) {
  testing::LogCapture log;
  auto agent = Agent("sched-dump");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  Queue(Attach("10.0.8.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.8.1"));
  Queue(Attach("10.0.8.2"));
  ASSERT_TRUE(WaitReceived(log, 2));
  scheduler_->StateInfo();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::INFO, "Scheduler state end ========================================"); }));
  EXPECT_TRUE(log.Contains(google::INFO, "Pending request for Object ID sched-dump, req {RequestBase:"));
  EXPECT_TRUE(log.Contains(google::INFO, "Scheduled task for Object ID sched-dump task {cloudUUID:sched-dump"));
  EXPECT_TRUE(log.Contains(google::INFO, "Scheduler state false"));
  cc::GetTaskRunner()->StateInfo();
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::INFO, "Runner state end ========================================"); }));
  gate->Open();
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.8.2"));
}

}  // namespace
}  // namespace kuv::cc_service_test
