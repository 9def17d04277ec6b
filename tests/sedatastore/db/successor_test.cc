// Two kuv-worker processes of one se_datastore uuid on one host and the
// same ports, over real PostgreSQL and redis: the first set up and frozen
// past its lease while the second starts beside it. The second cannot bind
// while the first holds the ports; it must not take the uuid from the first,
// which serves again once resumed, and it serves once the first is gone,
// without a restart from outside. A stand-in controller calls Setup as it
// does for a datastore that is back, and a stand-in SE calls Sync.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sedatastore/db/role_fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/successor.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ReadText;
using testing::WaitFor;
using testing::WaitForText;

class SdsSameHostSuccessor : public SdsRoleTest, public ::testing::WithParamInterface<testing::FrozenRunCase> {
 protected:
  void SetUp() override {
    SdsRoleTest::SetUp();
    if (HasFatalFailure()) return;
    // The SE the stand-in is, in the database and the datastore.
    AddSe("se-1");
    token_ = Token("se-1");
  }
  void TearDown() override {
    for (pid_t p : pids_) kuv::testing::Resume(p);
    SdsRoleTest::TearDown();
  }

  pid_t StartSds(const std::string& uuid, const fs::path& log) { return SpawnSds(uuid, log); }
  void Kill(pid_t pid) {
    testing::KillAndReap(pid);
    std::erase(pids_, pid);
  }
  static bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // Whether the uuid serves: Setup is taken (or was, by the run that
  // answers), and the SE's Sync is answered. Each try on connections of
  // its own, as a controller and an SE that come back do.
  bool Serves() {
    const grpc::Status setup = testing::ControllerStandin::CallSetup(setup_port_);
    if (!setup.ok() && setup.error_code() != grpc::StatusCode::ALREADY_EXISTS) return false;
    testing::SeDatastoreStandin se("localhost:" + std::to_string(port_), "se-1", token_);
    SeDatastoreSyncRsp rsp;
    return se.Sync(&rsp, "se-1", {.deadline = 2s}).ok();
  }
  // Tries Serves every 200 ms until it holds; when it first held, from
  // `since`, or nothing within `limit`.
  std::optional<Clock::duration> ServedWithin(Clock::time_point since, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Serves()) return Clock::now() - since;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  std::string token_;
};

// The first run, set up and frozen 7 s, is resumed, killed, or resumed and
// killed later. Resumed, it takes its lapsed lease again and goes on
// serving, and the successor holds no lease and waits for the ports without
// saying it is ready; once the first is gone the successor binds, takes the
// lease, is set up and answers the SE.
TEST_P(SdsSameHostSuccessor, ServesTheUuidOnceTheFrozenRunIsResumedOrGone) {
  const testing::FrozenRunCase& c = GetParam();
  const std::string uuid = "sds-u";
  const fs::path first_log = stack_->root() / (uuid + "-first.log");
  const fs::path second_log = stack_->root() / (uuid + "-second.log");
  const pid_t first = StartSds(uuid, first_log);
  ASSERT_TRUE(WaitForText(first_log, "Entering Main Event Loop...", 60s)) << ReadText(first_log);
  ASSERT_TRUE(ServedWithin(Clock::now(), 60s).has_value()) << ReadText(first_log);
  const std::string first_run = testing::LeaseHolder(stack_->shard().port(), uuid);
  ASSERT_FALSE(first_run.empty());

  ASSERT_TRUE(testing::Freeze(first));
  const Clock::time_point frozen = Clock::now();
  const pid_t second = StartSds(uuid, second_log);
  ASSERT_TRUE(WaitForText(second_log, "failed to listen: cannot listen on localhost:" + std::to_string(port_), 60s))
      << ReadText(second_log);
  int thawed = 0;
  ASSERT_TRUE(testing::WaitFrozen(
      first,
      [&] {
        return Clock::now() >= frozen + testing::kFrozenFor &&
               testing::LeaseHolder(stack_->shard().port(), uuid) != first_run &&
               testing::LeaseHolder(stack_->store().port(), uuid) != first_run;
      },
      60s, &thawed))
      << "thawed from elsewhere " << thawed << " times; lease holders "
      << testing::LeaseHolder(stack_->shard().port(), uuid) << " and "
      << testing::LeaseHolder(stack_->store().port(), uuid)
      << ", first run " << first_run;

  Clock::time_point gone;
  switch (c.end) {
    case testing::FrozenRunEnd::kResumed:
      ASSERT_EQ(::kill(first, SIGCONT), 0);
      gone = Clock::now();
      break;
    case testing::FrozenRunEnd::kKilled:
      gone = Clock::now();
      Kill(first);
      break;
    case testing::FrozenRunEnd::kResumedThenKilled:
      ASSERT_EQ(::kill(first, SIGCONT), 0);
      ASSERT_TRUE(ServedWithin(Clock::now(), 60s).has_value())
          << "not served after the resume\n" << ReadText(first_log) << "\n--- successor ---\n"
          << ReadText(second_log);
      gone = Clock::now();
      Kill(first);
      break;
  }
  const std::optional<Clock::duration> served = ServedWithin(gone, 60s);
  ASSERT_TRUE(served.has_value()) << ReadText(second_log) << "\n--- first ---\n" << ReadText(first_log);
  std::cout << "[ figure ] " << c.name << ": served "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*served).count() << " ms after"
            << (thawed > 0 ? "; frozen again after a SIGCONT from elsewhere" : "") << "\n";

  const std::string second_out = ReadText(second_log);
  EXPECT_TRUE(Alive(second)) << second_out;
  if (c.end == testing::FrozenRunEnd::kResumed) {
    EXPECT_TRUE(Alive(first)) << ReadText(first_log);
    EXPECT_EQ(testing::LeaseHolder(stack_->shard().port(), uuid), first_run);
    EXPECT_EQ(testing::LeaseHolder(stack_->store().port(), uuid), first_run);
    EXPECT_THAT(second_out, ::testing::Not(::testing::HasSubstr("Entering Main Event Loop...")));
  } else {
    EXPECT_THAT(second_out, ::testing::HasSubstr("serving SeDatastoreRpc on localhost:" + std::to_string(port_)));
    EXPECT_THAT(second_out, ::testing::HasSubstr("Entering Main Event Loop..."));
    const std::string holder = testing::LeaseHolder(stack_->shard().port(), uuid);
    EXPECT_FALSE(holder.empty());
    EXPECT_NE(holder, first_run);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SdsSameHostSuccessor, ::testing::ValuesIn(testing::kFrozenRunCases),
                         [](const auto& info) { return testing::FrozenRunCaseName(info.param); });

}  // namespace
}  // namespace kuv::controller::sedatastore
