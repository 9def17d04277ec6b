// A shard orchestrator whose worker lease another run of its uuid took
// over, in this process against the datastore's real stores: the lease is
// the test's switch, flipped at the moments a pause of the process would
// meet the take-over.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "controller/shardorchestrator/shardorchestrator.h"
#include "tests/shardorchestrator/fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using kuv::controller::shardorchestrator::Orchestrator;
using kuv::testing::LogCapture;
using namespace std::chrono_literals;

// Whether a connection to the loopback port holds bytes its server has not
// read yet (a request sent to a store that does not answer).
bool UnreadBytesAt(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t colon = local.rfind(':'), split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
    }
  }
  return false;
}

class TakeOver : public kuv::shard_test::Stack {
 protected:
  // The lease as the test's switch: held, or taken over.
  kuv::infra::LeaseAsk Lease() {
    return [held = held_](std::chrono::steady_clock::time_point) {
      return held->load() ? kuv::infra::LeaseState::kHeld : kuv::infra::LeaseState::kLost;
    };
  }
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
  Orchestrator orch_{*ds_, Lease()};
};

constexpr char kTakenOverLine[] =
    "Shard orchestrator: another run of this worker took its lease over; this run writes and pushes no further "
    "shard record and stops following the cluster";

int Told(const LogCapture& log) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.text.find(kTakenOverLine) != std::string::npos;
  return n;
}

// Taken over before a change, or before the check that writes back a
// record its store lost: nothing is written, announced or pushed, and the
// run says so once.
TEST_F(TakeOver, ATakenOverRunWritesAndPushesNoRecord) {
  struct Case {
    const char* name;
    bool record_check;  // else a change of the registrations
  };
  for (const Case& c : {Case{"a change", false}, Case{"a record check", true}}) {
    SCOPED_TRACE(c.name);
    Orchestrator orch(*ds_, Lease());
    ASSERT_TRUE(Raw(objects_).Do({"FLUSHDB"}).ok());
    ASSERT_TRUE(Raw(script_store_).Do({"DEL", std::string("q:") + kuv::shard_test::kWatchQueue}).ok());
    standin_->Clear();
    held_->store(true);
    LogCapture log;
    if (c.record_check) {
      orch.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}});
      ASSERT_TRUE(Stored("metrics_mgr").has_value());
      // The store restarted empty.
      ASSERT_TRUE(Raw(objects_).Do({"FLUSHDB"}).ok());
      ASSERT_TRUE(Raw(script_store_).Do({"DEL", std::string("q:") + kuv::shard_test::kWatchQueue}).ok());
      standin_->Clear();
      held_->store(false);
      orch.CheckRecords();
    } else {
      held_->store(false);
      orch.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}, {"log_mgr", {{"n1", {"l1"}}}}});
      orch.OnCluster({}, {"n1"}, "n1");
    }
    EXPECT_FALSE(Stored("metrics_mgr").has_value());
    EXPECT_FALSE(Stored("log_mgr").has_value());
    EXPECT_TRUE(Announcements().empty());
    EXPECT_TRUE(Pushes().empty());
    EXPECT_EQ(Told(log), 1);
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "Unable to"));
  }
}

// The objects store hangs while a change's save waits on it, and the lease
// is taken over meanwhile: the save sent before the take-over lands once
// the store answers, but the record is not pushed after it.
TEST_F(TakeOver, ARecordSavedAcrossATakeOverIsNotPushed) {
  LogCapture log;
  ASSERT_TRUE(kuv::testing::Freeze(objects_->pid()));
  absl::Cleanup thaw = [pid = objects_->pid()] { kuv::testing::Resume(pid); };
  std::jthread change([&] { orch_.OnServices({{"metrics_mgr", {{"n1", {"p1"}}}}}); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return UnreadBytesAt(objects_->port()); }, 30s))
      << "no save reached the store";
  held_->store(false);
  kuv::testing::Resume(objects_->pid());
  change.join();
  EXPECT_TRUE(Stored("metrics_mgr").has_value());
  EXPECT_TRUE(Pushes().empty());
  EXPECT_EQ(Told(log), 1);
}

}  // namespace
