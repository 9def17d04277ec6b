// Per-cloud schedulers and the shared runner with scripted agents: batching
// per object id (requests handed over together in one batch), reconciles, update-VIP batches beside cloud batches, empty
// generations, failures along dependency chains, removed schedulers, clouds
// that do not wait on each other and waits that hold no worker.
// The agents are of a cloud type the reconcile loop passes over, so only
// the test queues their requests.

#include "controller/cloudconnector/task_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "controller/cloudconnector/task_runner.h"
#include "fixture.h"
#include "utils/start_thread.h"

namespace kuv::cc_service_test {
namespace {

using testing::Gate;
using testing::Journal;
using testing::ScriptedAgent;
using testing::StepTask;
using ::testing::ElementsAre;

// A task that looks for its effect every 20 ms until its gate opens, and
// journals "look:<label>" at its first look. Wait runs the looks on the
// caller's thread, as the AWS tasks' Wait does.
class LookingTask : public cc::TaskBase {
 public:
  LookingTask(std::string label, std::shared_ptr<Gate> gate) : label_(std::move(label)), gate_(std::move(gate)) {}
  bool Execute() override {
    SetStatus(cc::kTaskRunning);
    return true;
  }
  std::optional<std::chrono::milliseconds> WaitStep() override {
    if (looks_++ == 0) Journal::Get().Add("look:" + label_);
    if (gate_->Wait(0ms)) {
      SetStatus(cc::kTaskDone);
      return std::nullopt;
    }
    return 20ms;
  }
  bool Wait() override {
    while (std::optional<std::chrono::milliseconds> pause = WaitStep()) std::this_thread::sleep_for(*pause);
    return true;
  }

 private:
  const std::string label_;
  const std::shared_ptr<Gate> gate_;
  std::atomic<int> looks_{0};
};

// A task whose failure takes until its gate opens, as the failure of a
// notification task that sends its statuses to a slow task queue.
class SlowFailTask : public StepTask {
 public:
  SlowFailTask(std::string label, std::shared_ptr<Gate> gate) : StepTask(label), label_(std::move(label)), gate_(std::move(gate)) {}
  bool Fail(const std::string& text) override {
    Journal::Get().Add("fail:" + label_);
    gate_->Wait();
    return StepTask::Fail(text);
  }

 private:
  const std::string label_;
  const std::shared_ptr<Gate> gate_;
};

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

  // The attach batches of the agent's cloud become `n` tasks made by
  // `make` (label, index); other batches the default tasks.
  template <class Make>
  static void ScriptAttaches(ScriptedAgent& agent, const std::string& first_vip, int n, Make make) {
    agent.generator().SetScript([=](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
      if (testing::RequestLabel(*batch.front()) != "attach:" + first_vip) return a.generator().DefaultTasks(batch);
      cc::TaskList tasks;
      for (int i = 0; i < n; ++i) {
        cc::TaskPtr t = make(i);
        std::static_pointer_cast<cc::TaskBase>(t)->Init(a.GetCloudID(), a.GetCloudID(), "", cc::kAssignIpTask, nullptr);
        tasks.push_back(std::move(t));
      }
      return tasks;
    });
  }
  static int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& e : Journal::Get().Entries()) n += e.rfind(prefix, 0) == 0;
    return n;
  }

  void TearDown() override {
    for (const std::string& c : {cloud_, other_}) {
      if (c.empty()) continue;
      cc::RemoveTaskSchedulerInstance(c);
      cc::DeleteCloudAgent(c);
    }
  }

  cc::TaskSchedulerPtr scheduler_;
  std::string cloud_;
  std::string other_;  // a second cloud of the test, when it has one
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

TEST_F(Scheduling, AttachesQueuedTogetherGoInOneBatchWhileAnotherCloudIsBusy) {
  // Another cloud's batch runs meanwhile, its tasks held by their gate.
  auto busy = Agent("batch-busy");
  auto busy_gate = std::make_shared<Gate>();
  busy->generator().SetGate(busy_gate);
  Queue(Attach("10.0.12.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.12.1"));

  other_ = "batch-busy";
  auto agent = Agent("batch-together");
  // The cloud's loop is held inside the generation of an update-VIP batch
  // while three attaches are queued: they wait in its inbox together.
  auto hold = std::make_shared<Gate>();
  agent->generator().SetScript([hold](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
    if (testing::RequestLabel(*batch.front()) == "updatevip:subnet-hold") {
      Journal::Get().Add("generating:subnet-hold");
      hold->Wait();
    }
    return a.generator().DefaultTasks(batch);
  });
  Queue(UpdateVip("subnet-hold"));
  ASSERT_TRUE(Journal::Get().WaitFor("generating:subnet-hold"));
  Queue(Attach("10.0.12.2"));
  Queue(Attach("10.0.12.3"));
  Queue(Attach("10.0.12.4"));
  hold->Open();
  ASSERT_TRUE(Journal::Get().WaitFor("end:attach:10.0.12.4"));
  const auto batches = agent->generator().Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(Labels(batches[0]), ElementsAre("updatevip:subnet-hold"));
  EXPECT_THAT(Labels(batches[1]), ElementsAre("attach:10.0.12.2", "attach:10.0.12.3", "attach:10.0.12.4"));
  EXPECT_EQ(Journal::Get().IndexOf("end:attach:10.0.12.1"), -1) << "the other cloud's batch was still in progress";
  busy_gate->Open();
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.12.1"));
}

// While another cloud's batch is in progress, a lone attach waits for
// company: the next attach of its object id joins it in one batch; with
// none, it goes once its wait ends. Requests of other kinds never wait.
TEST_F(Scheduling, ALoneAttachWaitsForCompanyWhileAnotherCloudIsBusy) {
  auto busy = Agent("gather-busy");
  auto busy_gate = std::make_shared<Gate>();
  busy->generator().SetGate(busy_gate);
  Queue(Attach("10.0.13.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.13.1"));
  other_ = "gather-busy";
  absl::Cleanup reset = [busy_gate] {
    cc::SetGatherWaitForTest(cc::kGatherWait);
    busy_gate->Open();
  };
  const struct {
    const char* cloud;
    std::chrono::milliseconds wait;
    std::vector<std::string> requests;  // queued one by one: "attach:<vip>" or "updatevip:<subnet>"
    std::vector<std::vector<std::string>> batches;
  } rows[] = {
      // Waits far longer than any test: only the second attach ends it.
      {"gather-company", 1h, {"attach:10.0.13.2", "attach:10.0.13.3"}, {{"attach:10.0.13.2", "attach:10.0.13.3"}}},
      {"gather-alone", 30ms, {"attach:10.0.13.4"}, {{"attach:10.0.13.4"}}},
      {"gather-other-kinds", 1h, {"updatevip:subnet-gather"}, {{"updatevip:subnet-gather"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cloud);
    cc::SetGatherWaitForTest(row.wait);
    auto agent = Agent(row.cloud);
    testing::LogCapture log;
    for (size_t i = 0; i < row.requests.size(); ++i) {
      const std::string& what = row.requests[i];
      const std::string arg = what.substr(what.find(':') + 1);
      Queue(what.rfind("attach:", 0) == 0 ? Attach(arg) : UpdateVip(arg));
      // The next comes once this one was passed over (it waits at a free
      // object id), so that they are not taken in together.
      if (i + 1 < row.requests.size()) {
        ASSERT_TRUE(testing::WaitFor(
            [&] { return log.Contains(google::INFO, "Pending requests for [" + std::string(row.cloud) + "]"); }))
            << "the lone attach did not wait";
      }
    }
    ASSERT_TRUE(agent->generator().WaitForBatches(row.batches.size()));
    const auto batches = agent->generator().Batches();
    ASSERT_EQ(batches.size(), row.batches.size());
    for (size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(Labels(batches[i]), row.batches[i]);
    EXPECT_EQ(Journal::Get().IndexOf("end:attach:10.0.13.1"), -1) << "the other cloud's batch was still in progress";
    cc::RemoveTaskSchedulerInstance(row.cloud);
    cc::DeleteCloudAgent(row.cloud);
  }
  cloud_ = "";
}

// A cloud alone never waits for company: an attach held behind the cloud's
// own batch at its object id goes as soon as that batch ends, in the very
// pass that takes the batch's end in.
TEST_F(Scheduling, AnAttachOfACloudAloneGoesOnceItsObjectIdIsFree) {
  // The stack's own clouds are not reconciled meanwhile: nothing else is
  // in progress. Two passes see the marker; what was queued before has run
  // by the end of the second's wait.
  const auto marker = stack_->root() / "var/lib/kuv/etc/se_upgrade_in_progress";
  std::filesystem::create_directories(marker.parent_path());
  { std::ofstream(marker) << "1"; }
  absl::Cleanup reset = [marker] {
    cc::SetGatherWaitForTest(cc::kGatherWait);
    std::filesystem::remove(marker);
  };
  CountingInfra& infra = **infra_;
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 2));
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 1));
  // Far longer than any test: only a wait that should not be ends late.
  cc::SetGatherWaitForTest(1h);
  auto agent = Agent("alone-free");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  testing::LogCapture log;
  Queue(Attach("10.0.14.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("start:attach:10.0.14.1"));
  Queue(Attach("10.0.14.2"));
  ASSERT_TRUE(WaitReceived(log, 2));
  gate->Open();
  ASSERT_TRUE(agent->generator().WaitForBatches(2)) << "the attach waited for company though nothing else was in progress";
  const auto batches = agent->generator().Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(Labels(batches[0]), ElementsAre("attach:10.0.14.1"));
  EXPECT_THAT(Labels(batches[1]), ElementsAre("attach:10.0.14.2"));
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
  // The next request comes once the first batch was made (queued at once,
  // both would go in one batch).
  ASSERT_TRUE(agent->generator().WaitForBatches(1));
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

TEST_F(Scheduling, ABusyCloudHoldsBackNoOtherCloud) {
  // 80 tasks of one cloud that hang until their gate opens (at most 20 s):
  // more than a shared pool of 16 workers and its queue of 32 can hold.
  auto busy = Agent("run-busy");
  auto gate = std::make_shared<Gate>();
  ScriptAttaches(*busy, "10.0.9.1", 80,
                 [gate](int i) { return std::make_shared<StepTask>("busy-" + std::to_string(i), gate); });
  Queue(Attach("10.0.9.1"));
  ASSERT_TRUE(testing::WaitFor([] { return Count("start:busy-") >= cc::kLaneWorkers; }));

  other_ = "run-busy";
  Agent("run-free");
  Queue(Attach("10.0.9.2"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.9.2", 10s)) << "the other cloud's task waited for the busy one";
  EXPECT_LE(Count("start:busy-"), cc::kLaneWorkers) << "one cloud took more than its lane";

  gate->Open();
  EXPECT_TRUE(testing::WaitFor([] { return Count("end:busy-") == 80; }));
}

TEST_F(Scheduling, TasksWaitingForTheirEffectHoldNoWorker) {
  // More waiting tasks than the runner has workers in all: each looks for
  // its effect while all the others wait too.
  auto agent = Agent("run-wait");
  auto gate = std::make_shared<Gate>();
  constexpr int kTasks = cc::kRunnerMaxWorkers + 36;
  ScriptAttaches(*agent, "10.0.10.1", kTasks,
                 [gate](int i) { return std::make_shared<LookingTask>("wait-" + std::to_string(i), gate); });
  Queue(Attach("10.0.10.1"));
  EXPECT_TRUE(testing::WaitFor([&] { return Count("look:wait-") == kTasks; }))
      << Count("look:wait-") << " of " << kTasks << " tasks looked while the others waited";
  EXPECT_LE(cc::GetTaskRunner()->WorkersForTest(), static_cast<size_t>(cc::kRunnerMaxWorkers));
  gate->Open();
  // The batch came back whole: the next request of the cloud runs.
  Queue(Attach("10.0.10.2"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.10.2"));
}

TEST_F(Scheduling, AFailureThatTakesLongHoldsBackNoOtherCloud) {
  auto failing = Agent("run-failing");
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<SlowFailTask> slow;
  failing->generator().SetScript([&](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
    auto broken = std::make_shared<StepTask>("broken", nullptr, "it broke", true);
    slow = std::make_shared<SlowFailTask>("slow-fail", gate);
    for (const auto& t : std::initializer_list<std::shared_ptr<StepTask>>{broken, slow}) {
      t->Init(a.GetCloudID(), a.GetCloudID(), "", cc::kAssignIpTask, nullptr);
    }
    slow->AddDependency(broken);
    (void)batch;
    return cc::TaskList{broken, slow};
  });
  Queue(Attach("10.0.11.1"));
  ASSERT_TRUE(Journal::Get().WaitFor("fail:slow-fail"));

  other_ = "run-failing";
  Agent("run-after");
  Queue(Attach("10.0.11.2"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.11.2", 10s)) << "the other cloud waited for the failure";
  gate->Open();
  EXPECT_TRUE(testing::WaitFor([&] { return slow->GetStatus() == cc::kTaskFailed; }));
  EXPECT_EQ(slow->GetError(), "it broke");
  EXPECT_EQ(slow->executions(), 0);
}

// A batch handed to the runner while no thread can start waits there with
// no worker. Once threads start again, the cloud's next request (held back
// behind that very batch, as it has the same object id) has a worker
// started for it: both run. The stack's own clouds are not reconciled
// meanwhile, so no other cloud's batch starts a worker.
TEST_F(Scheduling, ABatchThatFoundNoWorkerRunsOnceOneCanStart) {
  const auto marker = stack_->root() / "var/lib/kuv/etc/se_upgrade_in_progress";
  std::filesystem::create_directories(marker.parent_path());
  { std::ofstream(marker) << "1"; }
  absl::Cleanup unmark = [marker] { std::filesystem::remove(marker); };
  CountingInfra& infra = **infra_;
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 2));
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 1));
  // A runner of its own, with no worker yet.
  cc::StopTaskRunner();
  auto agent = Agent("no-worker");
  testing::LogCapture log;
  utils::FailThreadStartsForTest(1000000);
  absl::Cleanup reset = [] { utils::FailThreadStartsForTest(0); };
  Queue(Attach("10.0.15.1"));
  // Said while the runner takes the batch in; the count waits for the
  // runner's lock, so the batch is in whole by then.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log.Contains(google::GLOG_ERROR, "task runner: no worker started (0 running), tried again: "); }));
  EXPECT_EQ(cc::GetTaskRunner()->WorkersForTest(), 0u);
  EXPECT_EQ(Journal::Get().IndexOf("start:attach:10.0.15.1"), -1);

  utils::FailThreadStartsForTest(0);
  Queue(Attach("10.0.15.2"));
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.15.1")) << "the batch that found no worker never ran";
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.0.15.2"));
  const auto batches = agent->generator().Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(Labels(batches[0]), ElementsAre("attach:10.0.15.1"));
  EXPECT_THAT(Labels(batches[1]), ElementsAre("attach:10.0.15.2"));
}

}  // namespace
}  // namespace kuv::cc_service_test
