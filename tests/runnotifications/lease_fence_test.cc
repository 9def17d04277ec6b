// A writer (kuv-worker in the runnotifications role) taken over while it
// still holds older states of 300 objects, parked on rows another
// transaction held; its successor writes them and their newer states; then
// the first writer runs on while no lease store answers it: both stores or
// either one stopped (SIGSTOP) as it is resumed, or the writer never
// paused but cut off from its redis stores while PostgreSQL still answers.
// None of its older states may land over its successor's rows, whatever
// its lease stores answer and however late: every row ends as the
// datastore holds its object.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_format.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/relayed_stores.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

constexpr int kObjects = 300;

struct Case {
  const char* name;
  bool shard;        // the task-queue shard stops
  bool store;        // the script store stops
  int stall_secs;    // how long the stores stay stopped (or the partition lasts)
  bool partitioned;  // else the first writer is paused past its lease
};

// Shown by its name (its padding bytes would be read otherwise).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class TakenOverWriter : public Stack, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) ::kuv::testing::Resume(s->pid());
    for (pid_t p : pids_) {
      ::kuv::testing::Resume(p);
      testing::KillAndReap(p);
    }
  }

  pid_t Spawn(const std::string& uuid, const std::string& log, std::vector<std::string> env) {
    env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log);
    EXPECT_GT(pid, 0);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // The exit status of pid once it ended within `limit`; -1 otherwise.
  int WaitExit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<pid_t> pids_;
};

TEST_P(TakenOverWriter, WritesNoOlderStateOverItsSuccessorsWhileNoLeaseStoreAnswersIt) {
  const Case& c = GetParam();
  const std::string uuid = std::string("runnotif-fence-") + c.name;
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string first_log = (stack_->root() / (uuid + "-first.log")).string();
  const std::string second_log = (stack_->root() / (uuid + "-second.log")).string();
  // The workers alone write the objects: this process's writer, which the
  // changes reach too, lets them go.
  notif_->SetCallbackFunction([](infra::Notification, std::function<void()> done) { done(); });
  absl::Cleanup own_writer = [] {
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
  };
  std::unique_ptr<testing::RelayedStores> relays;
  std::vector<std::string> first_env = stack_->Env();
  if (c.partitioned) {
    std::string err;
    relays = testing::RelayedStores::Start(*stack_, &err);
    ASSERT_NE(relays, nullptr) << err;
    first_env = relays->Env(stack_->Env());
  }
  pid_t first = Spawn(uuid, first_log, first_env);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing::WaitForText(first_log, "Entering Main Event Loop", 30s)) << ReadText(first_log);

  const std::string prefix = uuid + "-se-";
  auto id = [&](int i) { return prefix + std::to_string(i); };
  auto announce = [](const std::string& id, const std::string& name, bool created) {
    ServiceEngine se;
    se.set_uuid(id);
    se.set_name(name);
    return source_->Announce("serviceengine", id, &se, nullptr, created);
  };
  auto stored_as = [&](const std::string& name) {
    return std::stoi(Scalar("SELECT count(*) FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 AND name = $2",
                            {prefix + "%", name})
                         .value_or("-1"));
  };
  auto drained = [&] {
    return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && InFlight(stack_->store(), queue) == 0;
  };
  // Stored as the first writer writes them (announced until its watch has
  // seen the first).
  ASSERT_TRUE(WaitFor(
      [&] {
        announce(id(0), "v0", true).IgnoreError();
        return stored_as("v0") == 1;
      },
      30s))
      << ReadText(first_log);
  for (int i = 1; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), "v0", true).ok());
  ASSERT_TRUE(WaitFor([&] { return stored_as("v0") == kObjects && drained(); }, 60s)) << stored_as("v0");

  // The older states, parked by the first writer on rows held elsewhere.
  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(hold->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 FOR UPDATE", {prefix + "%"})
                  .ok());
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), "v1", false).ok());
  ASSERT_TRUE(WaitFor([&] { return InFlight(stack_->store(), queue) == kObjects; }, 60s)) << ReadText(first_log);
  if (c.partitioned) {
    relays->Partition(true);
  } else {
    ASSERT_TRUE(testing::Freeze(first));
  }
  absl::Cleanup heal = [&] {
    if (relays != nullptr) relays->Partition(false);
    ::kuv::testing::Resume(first);
  };
  hold->Rollback();

  // The successor takes the lease over once the first one's has lapsed,
  // writes the older states it put back, then the newest ones.
  const pid_t second = Spawn(uuid, second_log, stack_->Env());
  ASSERT_GT(second, 0);
  ASSERT_TRUE(testing::WaitForText(second_log, "Entering Main Event Loop", 60s)) << ReadText(second_log);
  ASSERT_TRUE(WaitFor([&] { return stored_as("v1") == kObjects; }, 60s)) << stored_as("v1") << ReadText(second_log);
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), "v2", false).ok());
  // (A first writer cut off from its stores might write older states back
  // already: counted at the end.)
  EXPECT_TRUE(WaitFor([&] { return stored_as("v2") == kObjects && drained(); }, 60s))
      << stored_as("v2") << ReadText(second_log);

  // The first writer's parked tries come due while no lease store answers
  // it (each within two seconds of a pause).
  const int stall = testing::StallSecs(c.stall_secs);
  std::vector<testing::RedisServer*> stopped;
  if (c.shard) stopped.push_back(&stack_->shard());
  if (c.store) stopped.push_back(&stack_->store());
  for (testing::RedisServer* s : stopped) ASSERT_TRUE(testing::Freeze(s->pid()));
  ::kuv::testing::Resume(first);
  // The stimulus: its length is the case's, not a wait for anything.
  std::this_thread::sleep_for(std::chrono::seconds(stall));
  for (testing::RedisServer* s : stopped) ::kuv::testing::Resume(s->pid());
  if (relays != nullptr) relays->Partition(false);

  // Told of the take-over once its stores answer, it ends as taken over.
  const int status = WaitExit(first, 90s);
  // Reaped: its pid may be another process's by now (a frozen one of
  // another test among them), which the heal must not resume.
  if (std::find(pids_.begin(), pids_.end(), first) == pids_.end()) first = -1;
  EXPECT_EQ(status, 3) << ReadText(first_log);
  EXPECT_NE(ReadText(first_log).find("was taken over on Redis Client"), std::string::npos) << ReadText(first_log);
  const int newest = stored_as("v2");
  std::cout << absl::StrFormat("[%s] stores stopped %d s: %d of %d rows written back to an older state\n", c.name,
                               stall, kObjects - newest, kObjects);
  EXPECT_EQ(newest, kObjects) << "v1: " << stored_as("v1") << "\n" << ReadText(first_log);
  EXPECT_EQ(ReadText(first_log).find("Check failure"), std::string::npos);
  // The stores' stop was no take-over of the successor, which serves on.
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << ReadText(second_log);
  EXPECT_EQ(ReadText(second_log).find("took its lease over"), std::string::npos) << ReadText(second_log);
}

INSTANTIATE_TEST_SUITE_P(Stalls, TakenOverWriter,
                         ::testing::Values(Case{"BothStores2s", true, true, 2, false},
                                           Case{"BothStores8s", true, true, 8, false},
                                           Case{"ScriptStore8s", false, true, 8, false},
                                           Case{"Shard8s", true, false, 8, false},
                                           Case{"Partitioned8s", false, false, 8, true}),
                         PrintCase);

}  // namespace
}  // namespace kuv::runnotif_test
