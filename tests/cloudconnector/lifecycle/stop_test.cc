// The cloud connector's service owns its loops: started with them running
// and stopped, it leaves no thread behind, also when a loop is stopped in
// the middle of its work (a refresh, a reconcile pass, a batch's generation,
// a task), and it starts nothing once stopped. A run taken over queues no
// reconcile, and an owed reconcile that backs off runs soon once the lease
// is confirmed again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "controller/cloudconnector/notification.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/rpc_caller.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "infra/notification_infra.h"
#include "tests/cloudconnector/role_stack.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/frozen.h"
#include "tests/support/lease.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/scripted_agent.h"
#include "tests/support/wait.h"

namespace kuv::cc_lifecycle_test {
namespace {

namespace cc = controller::cloudconnector;
using testing::Gate;
using testing::Journal;
using testing::ScriptedAgent;
using namespace std::chrono_literals;

constexpr char kCloud[] = "cloud-stop";

// The name a thread carries; threads started by this code inherit the
// test binary's, libraries (gRPC's executors and timers) name their own.
std::string ThreadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::set<std::string> Tids() {
  std::set<std::string> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(entry.path().filename().string());
  }
  return tids;
}

// Threads of this code started since `mark` that still run. Counting all
// threads of the process would also count a library's own threads, which
// come and go on their own schedule (an executor thread that ends while the
// service runs made the count drop below the start's).
int ThreadsSince(const std::set<std::string>& mark) {
  const std::string ours = ThreadName(std::to_string(getpid()));
  int n = 0;
  for (const auto& tid : Tids()) {
    if (!mark.contains(tid) && ThreadName(tid) == ours) ++n;
  }
  return n;
}

// Where a loop's work is held until the test lets it go on.
enum class Held { kNothing, kRefresh, kReconcilePass, kGeneration, kTask };

// A point that the held work passes: it counts who came and who left, and
// waits for its gate in between.
struct Hold {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  void Pass() {
    ++entered;
    gate->Wait();
    ++left;
  }
};

// A ready AWS agent whose refreshes may be held.
class HeldAgent : public ScriptedAgent {
 public:
  HeldAgent(Held held, std::shared_ptr<Hold> hold) : held_(held), hold_(std::move(hold)) {}
  void Refresh(bool force, std::stop_token stop = {}, std::stop_token yield = {}) override {
    ScriptedAgent::Refresh(force, stop, yield);
    if (held_ == Held::kRefresh) hold_->Pass();
  }

 private:
  const Held held_;
  const std::shared_ptr<Hold> hold_;
};

// The worker's upgrade state, asked first in every reconcile pass, which
// may be held.
class HeldInfra : public cc::CcNotificationInfra {
 public:
  HeldInfra(infra::NotificationInfra& notif, upgrade::UpgradeStateSource* state, Held held,
            std::shared_ptr<Hold> hold)
      : impl_(notif, state), held_(held), hold_(std::move(hold)) {}
  infra::NotificationInfra& GetInfra() override { return impl_.GetInfra(); }
  bool GetUpgradeMode() override {
    if (held_ == Held::kReconcilePass) hold_->Pass();
    return impl_.GetUpgradeMode();
  }

 private:
  cc::CcNotificationInfraImpl impl_;
  const Held held_;
  const std::shared_ptr<Hold> hold_;
};

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (role_ != nullptr) return;
    auto* role = new testing::CcRoleStack();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcRoleStack(
        "cc-lifecycle", {},
        [](infra::Datastore& ds) {
          ::Cloud cloud;
          cloud.set_uuid(kCloud);
          cloud.set_name("stop");
          cloud.set_vtype(::CLOUD_AWS);
          cloud.set_tenant_uuid("admin");
          ASSERT_TRUE(ds.Save("cloud", kCloud, &cloud, nullptr).ok());
        },
        role));
    role_ = role;
  }

  void SetUp() override { ASSERT_NE(role_, nullptr) << "the stack did not start"; }

  // A task queue of the test's own over the role's shard (`discovery`),
  // its lease taken; null, with a failure, when it cannot be made.
  static std::unique_ptr<infra::Taskqueue> LeasedQueue(const std::string& node,
                                                       infra::TaskqueueDiscovery& discovery) {
    auto tq = testing::MakeTaskqueue(
        {.node_uuid = node, .module_uuid = "cloudconnectorgo", .script_store_port = role_->stack->store().port()},
        discovery);
    if (tq == nullptr) return nullptr;
    const absl::Status taken = tq->TakeLease();
    if (!taken.ok()) {
      ADD_FAILURE() << "the lease was not taken: " << taken;
      return nullptr;
    }
    return tq;
  }
  // The options of a service over the role's stores, heard of through
  // `notif` (a queue of the test's own, whose lease it may take), its
  // agents made by `make` and initialised with their cloud.
  static cc::CloudConnectorOptions OptionsOver(infra::NotificationInfra& notif,
                                               std::function<std::shared_ptr<ScriptedAgent>()> make) {
    cc::CloudConnectorOptions options;
    options.new_agent = [make](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                               std::shared_ptr<cc::CCRpcCaller> rpc, std::stop_token,
                               std::stop_token) -> cc::CloudAgentPtr {
      std::shared_ptr<ScriptedAgent> a = make();
      a->Initialize(cloud, std::move(ds), std::move(rpc));
      return a;
    };
    options.ds = std::make_shared<cc::DatastoreClientImpl>(role_->ds);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(notif, role_->state);
    options.discovery_period = 1h;
    return options;
  }

  static inline testing::CcRoleStack* role_ = nullptr;
};

TEST_F(Lifecycle, StopJoinsEveryLoopAndStartsNothingAfter) {
  const struct {
    const char* name;
    Held held;
  } rows[] = {
      {"every loop idle", Held::kNothing},
      {"discovery refreshing an agent", Held::kRefresh},
      {"reconcile loop in a pass", Held::kReconcilePass},
      {"scheduler generating a batch", Held::kGeneration},
      {"runner running a task", Held::kTask},
  };
  const std::string task_start = std::string("start:reconcile:") + kCloud;
  const std::string task_end = std::string("end:reconcile:") + kCloud;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Journal::Get().Clear();
    auto hold = std::make_shared<Hold>();
    std::shared_ptr<HeldAgent> agent;
    std::mutex agent_mu;

    cc::CloudConnectorOptions options;
    options.new_agent = [&, held = row.held](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                                             std::shared_ptr<cc::CCRpcCaller> rpc,
                                             std::stop_token, std::stop_token) -> cc::CloudAgentPtr {
      auto a = std::make_shared<HeldAgent>(held, hold);
      a->Initialize(cloud, std::move(ds), std::move(rpc));
      if (held == Held::kGeneration) {
        a->generator().SetScript([hold](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& self) {
          hold->Pass();
          return self.generator().DefaultTasks(batch);
        });
      }
      if (held == Held::kTask) a->generator().SetGate(hold->gate);
      std::lock_guard lock(agent_mu);
      agent = a;
      return a;
    };
    options.ds = std::make_shared<cc::DatastoreClientImpl>(role_->ds);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<HeldInfra>(*role_->notif, role_->state, row.held, hold);
    options.reconcile_period = 20ms;
    options.discovery_period = 20ms;

    const std::set<std::string> before = Tids();
    auto service = std::make_unique<cc::CloudConnectorService>(std::move(options));
    ASSERT_EQ(service->InitializeClouds(), 1);
    service->Reconcile();

    // The loops are at work: for the held row, inside the held step.
    std::function<bool()> left;
    switch (row.held) {
      case Held::kNothing:
        ASSERT_TRUE(Journal::Get().WaitFor(task_end)) << "a reconcile ran through scheduler and runner";
        ASSERT_TRUE(testing::WaitFor([&] {
          std::lock_guard lock(agent_mu);
          return agent->Refreshes().size() >= 2;
        })) << "discovery refreshed the agent";
        left = [] { return true; };
        break;
      case Held::kTask:
        ASSERT_TRUE(Journal::Get().WaitFor(task_start));
        left = [&] { return Journal::Get().IndexOf(task_end) >= 0; };
        break;
      default:
        ASSERT_TRUE(testing::WaitFor([&] { return hold->entered.load() > 0; }));
        left = [&] { return hold->left.load() == hold->entered.load(); };
        break;
    }
    EXPECT_GT(ThreadsSince(before), 0);

    std::atomic<bool> stopped{false};
    std::atomic<bool> left_when_stopped{false};
    std::jthread stopper([&] {
      service->Stop();
      left_when_stopped = left();
      stopped = true;
    });
    // Held work is waited for, not left behind on a thread of its own.
    if (row.held != Held::kNothing) EXPECT_FALSE(stopped.load());
    hold->gate->Open();
    ASSERT_TRUE(testing::WaitFor([&] { return stopped.load(); }, 15s)) << "the stop hangs";
    stopper.join();
    EXPECT_TRUE(left_when_stopped.load()) << "the stop returned before the held work ended";
    EXPECT_TRUE(testing::WaitFor([&] { return ThreadsSince(before) == 0; }))
        << ThreadsSince(before) << " threads of the service left after the stop";

    // A stopped service starts nothing: a new cloud makes no agent, no
    // scheduler and no loop, and its notification is still acknowledged.
    infra::Notification n;
    n.type = "CREATE";
    n.table = "cloud";
    n.uuid = "cloud-after-stop";
    auto cloud = std::make_shared<::Cloud>();
    cloud->set_uuid(n.uuid);
    cloud->set_name("after");
    cloud->set_vtype(::CLOUD_AWS);
    n.config = cloud;
    int acks = 0;
    service->HandleNotification(n, [&] { ++acks; });
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(cc::GetCloudAgent("cloud-after-stop"), nullptr);
    service->Reconcile();
    EXPECT_EQ(ThreadsSince(before), 0);

    service.reset();  // a second stop: nothing left to do
    EXPECT_EQ(ThreadsSince(before), 0);
    cc::DeleteCloudAgent(kCloud);
  }
}

// The datastore as the role's, but the listing of the clouds and the reads
// of a cloud fail as many times as asked first (as while the store
// restarts).
class FlakyDs : public cc::DatastoreClientImpl {
 public:
  FlakyDs(std::shared_ptr<infra::Datastore> ds, int list_failures, int read_failures)
      : cc::DatastoreClientImpl(std::move(ds)), list_failures_(list_failures), read_failures_(read_failures) {}
  absl::StatusOr<std::vector<std::string>> GetAllKeys(const std::string& table) override {
    if (list_failures_.fetch_sub(1) > 0) return absl::UnavailableError("objects store restarting");
    return cc::DatastoreClientImpl::GetAllKeys(table);
  }
  absl::StatusOr<::Cloud> DsGetCloud(const std::string& uuid) override {
    if (read_failures_.fetch_sub(1) > 0) return absl::UnavailableError("objects store restarting");
    return cc::DatastoreClientImpl::DsGetCloud(uuid);
  }

 private:
  std::atomic<int> list_failures_;
  std::atomic<int> read_failures_;
};

// A cloud that the start could not list or read is served once the store
// answers again, without a notification; a stop while the store stays
// away ends the retries at once.
TEST_F(Lifecycle, CloudsTheStartCouldNotReadAreReadAgain) {
  const struct {
    const char* name;
    int list_failures, read_failures;
    bool comes_back;
  } rows[] = {
      {"listing failed twice", 2, 0, true},
      {"read of the cloud failed twice", 0, 2, true},
      {"store never answers", 1000000, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cc::DeleteCloudAgent(kCloud);
    cc::CloudConnectorOptions options;
    options.new_agent = [](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                           std::shared_ptr<cc::CCRpcCaller> rpc, std::stop_token, std::stop_token) -> cc::CloudAgentPtr {
      auto a = std::make_shared<ScriptedAgent>();
      a->Initialize(cloud, std::move(ds), std::move(rpc));
      return a;
    };
    options.ds = std::make_shared<FlakyDs>(role_->ds, row.list_failures, row.read_failures);
    options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
    options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(*role_->notif, role_->state);
    options.reconcile_period = 1h;
    options.discovery_period = 1h;
    options.cloud_retry_first = 5ms;
    options.cloud_retry_cap = 20ms;
    const std::set<std::string> before = Tids();
    auto service = std::make_unique<cc::CloudConnectorService>(std::move(options));
    EXPECT_EQ(service->InitializeClouds(), 0);
    if (row.comes_back) {
      EXPECT_TRUE(testing::WaitFor([] {
        return cc::GetCloudAgent(kCloud) != nullptr && cc::GetTaskSchedulerInstance(kCloud) != nullptr;
      })) << "the cloud was never read again";
    } else {
      EXPECT_GT(ThreadsSince(before), 0) << "nothing tries again";
      EXPECT_EQ(cc::GetCloudAgent(kCloud), nullptr);
    }
    service->Stop();
    EXPECT_TRUE(testing::WaitFor([&] { return ThreadsSince(before) == 0; })) << ThreadsSince(before);
    service.reset();
    cc::DeleteCloudAgent(kCloud);
  }
}

// A cloud the start could not read is read again by the retry; when that
// read's initialisation waits on the cloud (an endpoint that never
// answers), a stop ends it rather than waiting for it, and registers no
// agent for the cloud.
TEST_F(Lifecycle, AStopEndsARetriedReadWhoseInitialisationWaitsOnTheCloud) {
  cc::DeleteCloudAgent(kCloud);
  struct Hang {
    std::mutex mu;
    std::condition_variable_any cv;
    bool entered = false, released = false;
  };
  auto hang = std::make_shared<Hang>();
  cc::CloudConnectorOptions options;
  options.new_agent = [hang](const ::Cloud& cloud, std::shared_ptr<cc::DatastoreClient> ds,
                             std::shared_ptr<cc::CCRpcCaller> rpc, std::stop_token stop, std::stop_token) -> cc::CloudAgentPtr {
    std::unique_lock lock(hang->mu);
    hang->entered = true;
    hang->cv.notify_all();
    // Until the service's stop, or the test lets it go.
    hang->cv.wait(lock, stop, [&] { return hang->released; });
    auto a = std::make_shared<ScriptedAgent>();
    a->Initialize(cloud, std::move(ds), std::move(rpc));
    return a;
  };
  options.ds = std::make_shared<FlakyDs>(role_->ds, 0, 1);
  options.rpc = std::make_shared<cc::CCRpcCallerImpl>();
  options.notif_infra = std::make_shared<cc::CcNotificationInfraImpl>(*role_->notif, role_->state);
  options.reconcile_period = 1h;
  options.discovery_period = 1h;
  options.cloud_retry_first = 5ms;
  options.cloud_retry_cap = 20ms;
  auto service = std::make_unique<cc::CloudConnectorService>(std::move(options));
  EXPECT_EQ(service->InitializeClouds(), 0);
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(hang->mu);
    return hang->entered;
  })) << "the cloud was never read again";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service->Stop();
    stopped = true;
  });
  const bool in_time = testing::WaitFor([&] { return stopped.load(); }, 10s);
  {
    // Whatever the outcome, the test ends.
    std::lock_guard lock(hang->mu);
    hang->released = true;
  }
  hang->cv.notify_all();
  stopper.join();
  EXPECT_TRUE(in_time) << "the stop waited for the initialisation";
  EXPECT_EQ(cc::GetCloudAgent(kCloud), nullptr);
  service.reset();
  cc::DeleteCloudAgent(kCloud);
}

// A service whose lease another run of its worker uuid took over queues no
// further reconcile: it no longer hears of the virtual services' changes,
// and its sweep would remove addresses by a stale view.
TEST_F(Lifecycle, ARunTakenOverQueuesNoReconcile) {
  testing::FixedDiscovery discovery(role_->stack->shard().port());
  auto tq = LeasedQueue("cc-taken-over", discovery);
  ASSERT_NE(tq, nullptr);
  infra::NotificationInfra notif(tq.get(), role_->ds.get());
  Journal::Get().Clear();
  cc::CloudConnectorOptions options = OptionsOver(notif, [] { return std::make_shared<ScriptedAgent>(); });
  options.reconcile_period = 20ms;
  auto service = std::make_unique<cc::CloudConnectorService>(std::move(options));
  ASSERT_EQ(service->InitializeClouds(), 1);
  service->Reconcile();
  const std::string ended = std::string("end:reconcile:") + kCloud;
  auto reconciles = [&] {
    const auto entries = Journal::Get().Entries();
    return std::count(entries.begin(), entries.end(), ended);
  };
  ASSERT_TRUE(testing::WaitFor([&] { return reconciles() >= 2; })) << "the reconcile loop does not run";
  ASSERT_TRUE(testing::TakeLeaseOver(*tq));
  const auto at = reconciles();
  // One may have been queued or under way; a loop that went on would
  // queue about 25 more in this time.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(reconciles(), at + 1);
  service->Stop();
  cc::DeleteCloudAgent(kCloud);
}

// The runs of a cloud's owed reconciles: each is noted with its time, and
// told apart by `run` (from 0), which may defer it or refuse an EC2 write
// of it for want of the lease. They make no task.
class OwedRuns : public cc::TaskGenerator {
 public:
  using Run = std::function<void(int run, cc::ReconcileTicket& ticket)>;
  explicit OwedRuns(Run run) : run_(std::move(run)) {}
  cc::TaskList GenerateTasks(const std::vector<cc::RequestPtr>& requests) override {
    for (const cc::RequestPtr& r : requests) {
      std::shared_ptr<cc::ReconcileTicket> ticket = cc::TicketOf(*r);
      if (ticket == nullptr) continue;
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = static_cast<int>(at_.size());
      }
      ticket->Began();
      run_(n, *ticket);
      std::lock_guard lock(mu_);
      at_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    }
    return {};
  }
  // The time of run n, once it came within the limit.
  std::optional<std::chrono::steady_clock::time_point> WaitRun(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return at_.size() > n; })) return std::nullopt;
    return at_[n];
  }

 private:
  const Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

class OwedRunsAgent : public ScriptedAgent {
 public:
  explicit OwedRunsAgent(std::shared_ptr<OwedRuns> runs) : runs_(std::move(runs)) {}
  std::shared_ptr<cc::TaskGenerator> GetTaskGenerator() override { return runs_; }

 private:
  const std::shared_ptr<OwedRuns> runs_;
};

// A reconcile owed since the start whose first run did not run whole backs
// off (25 s here, as after a few such runs); once this run's lease is
// confirmed again after it was not known, it runs within a few seconds,
// whatever is left of its back-off: when the lease stores stalled
// (SIGSTOP) while it backed off, and when its own EC2 writes were refused
// for want of the lease.
TEST_F(Lifecycle, AnOwedReconcileRunsSoonOnceTheLeaseIsConfirmedAgain) {
  struct Case {
    const char* name;
    bool stall;
  };
  constexpr auto kSoon = 8s;
  int n = 0;
  for (const Case& c : {Case{"its EC2 writes refused for want of the lease", false},
                        Case{"the lease stores stalled while it backed off", true}}) {
    SCOPED_TRACE(c.name);
    testing::FixedDiscovery discovery(role_->stack->shard().port());
    auto tq = LeasedQueue("cc-owed-lease-" + std::to_string(n++), discovery);
    ASSERT_NE(tq, nullptr);
    infra::NotificationInfra notif(tq.get(), role_->ds.get());
    auto runs = std::make_shared<OwedRuns>([&](int run, cc::ReconcileTicket& ticket) {
      if (run > 0) return;
      if (c.stall) {
        ticket.Defer("a read it needed");  // which did not answer
      } else {
        (void)cc::FenceRefused(cc::FenceRefusal::kNotKnown);  // as the fence refuses a write
      }
    });
    cc::CloudConnectorOptions options = OptionsOver(notif, [runs] { return std::make_shared<OwedRunsAgent>(runs); });
    options.reconcile_period = 1h;
    options.owed_retry_first = 25s;
    auto service = std::make_unique<cc::CloudConnectorService>(std::move(options));
    ASSERT_EQ(service->InitializeClouds(), 1);
    const auto first = runs->WaitRun(0, 30s);
    ASSERT_TRUE(first.has_value()) << "the owed reconcile did not run";
    auto back = *first;
    if (c.stall) {
      std::vector<testing::RedisServer*> stores = {&role_->stack->shard(), &role_->stack->store()};
      for (testing::RedisServer* s : stores) ASSERT_TRUE(testing::Freeze(s->pid()));
      absl::Cleanup thaw = [&] {
        for (testing::RedisServer* s : stores) ::kuv::testing::Resume(s->pid());
      };
      ASSERT_TRUE(testing::WaitFor(
          [&] { return tq->LeaseStateEverywhere(std::chrono::steady_clock::now()) == infra::LeaseState::kNotKnown; },
          20s));
      // The stimulus: the lease stays not known a while, as a stall does.
      std::this_thread::sleep_for(3s);
      std::move(thaw).Invoke();
      ASSERT_TRUE(testing::WaitFor(
          [&] {
            return tq->LeaseStateEverywhere(std::chrono::steady_clock::now() + 100ms) == infra::LeaseState::kHeld;
          },
          20s));
      back = std::chrono::steady_clock::now();
    }
    const auto second = runs->WaitRun(1, 30s);
    ASSERT_TRUE(second.has_value()) << "the owed reconcile did not run again";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*second - back);
    std::cout << "[" << c.name << "] the owed reconcile ran again " << after.count()
              << " ms after the lease was confirmed\n";
    EXPECT_LE(after, kSoon) << "it waited out its back-off";
    service->Stop();
    cc::DeleteCloudAgent(kCloud);
  }
}

}  // namespace
}  // namespace kuv::cc_lifecycle_test
