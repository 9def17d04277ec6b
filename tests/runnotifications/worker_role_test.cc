// kuv-worker in the runnotifications role, as an operator starts it: a
// separate process on the test's stores, writing announced objects into the
// test's PostgreSQL.

#include <gmock/gmock.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <iostream>

#include "absl/cleanup/cleanup.h"
#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/test_paths.h"
#include "tests/support/in_flight.h"
#include "tests/support/frozen.h"
#include "tests/support/reply_cutter.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class WorkerRole : public Stack {
 protected:
  void TearDown() override {
    testing::KillAndReap(pid_);
    // Back to the stack's writer, if a test let the role alone write.
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
  }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Only the role writes what the test announces: the test's own writer
  // lets every change go, until the test ends.
  static void OnlyTheRoleWrites() {
    notif_->SetCallbackFunction([](infra::Notification, std::function<void()> done) { done(); });
  }
  // A service engine's stored name ("" for none), and its change announced.
  static std::string SeName(const std::string& uuid) {
    auto m = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
    return m ? m->name() : "";
  }
  static absl::Status AnnounceSe(const std::string& uuid, const std::string& name, bool created) {
    ServiceEngine m;
    m.set_uuid(uuid);
    m.set_name(name);
    return source_->Announce("serviceengine", uuid, &m, nullptr, created);
  }
  pid_t pid_ = -1;
};

TEST_F(WorkerRole, TheRoleWritesAnnouncedObjectsAndLivesThroughADatabaseRestart) {
  const std::string log = (stack_->root() / "runnotifications-worker.log").string();
  pid_ = StartRole("runnotif-worker-1", log);
  ASSERT_FALSE(HasFailure());

  auto announce = [](const std::string& uuid) {
    CloudProperties cp;
    cp.set_uuid(uuid);
    return source_->Announce("cloudproperties", uuid, &cp, nullptr, true);
  };
  // The worker's queues are made when its loops start; announce until its
  // watch has seen one.
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-role-1").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-role-1") != std::string::npos;
      },
      30s))
      << ReadText(log);
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-1") != nullptr; }));

  pg_->Stop();
  ASSERT_TRUE(announce("cloudproperties-role-2").ok());
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(log).find("cloudproperties - cloudproperties-role-2") != std::string::npos;
  })) << ReadText(log);
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  EXPECT_TRUE(Alive());
  ASSERT_TRUE(announce("cloudproperties-role-3").ok());
  // Written after the restart: the object announced then, and the one
  // announced while the database was down.
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-3") != nullptr; }, 30s))
      << ReadText(log);
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-role-2") != nullptr; }, 30s))
      << ReadText(log);
  EXPECT_TRUE(Alive());
}

// The worker stopped with SIGTERM while it holds 40 creations it cannot
// write yet (the database is down): it ends within its grace, puts what it
// holds back on its queue, and a successor under the same uuid writes every
// one of them.
TEST_F(WorkerRole, APlainStopHandsBackTheChangesItHoldsToTheNextWorker) {
  const std::string uuid = "runnotif-stop-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  const std::string log = (stack_->root() / "runnotifications-stop.log").string();
  pid_ = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log, {"--stop_grace_secs=1"});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
  auto announce = [](const std::string& id) {
    CloudProperties cp;
    cp.set_uuid(id);
    return source_->Announce("cloudproperties", id, &cp, nullptr, true);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-stop-probe").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-stop-probe") != std::string::npos;
      },
      30s))
      << ReadText(log);
  // The probes are written and acknowledged.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      30s));

  pg_->Stop();
  constexpr int kChanges = 40;
  for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(announce("cloudproperties-stop-" + std::to_string(i)).ok());
  // The worker has taken them: waiting for the database, none written.
  ASSERT_TRUE(WaitFor([&] { return InFlight(stack_->store(), queue) > 0; }, 30s))
      << ReadText(log);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s)) << ReadText(log);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadText(log);
  EXPECT_THAT(ReadText(log), ::testing::HasSubstr("stopping (signal 15)"));
  // Nothing it took stays in flight: every change is queued again.
  EXPECT_EQ(InFlight(stack_->store(), queue), 0);
  EXPECT_EQ(Redis(stack_->store(), {"LLEN", "q:" + queue}), 3 * kChanges);

  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  const std::string next_log = (stack_->root() / "runnotifications-next.log").string();
  pid_ = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, next_log);
  ASSERT_GT(pid_, 0);
  // The successor takes and writes each one: its queue drains with every
  // task acknowledged.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      60s))
      << ReadText(next_log);
  const std::string next = ReadText(next_log);
  for (int i = 0; i < kChanges; ++i) {
    const std::string id = "cloudproperties-stop-" + std::to_string(i);
    EXPECT_THAT(next, ::testing::HasSubstr("cloudproperties - " + id + "\n")) << id;
    EXPECT_TRUE(WaitFor([&] { return Stored("CloudProperties", id) != nullptr; }, 30s)) << id;
  }
}

// The writer killed (SIGKILL) while the writes of 400 creations wait on a
// locked table, before it acknowledged any: a successor under the same uuid
// puts back what the killed one held before it takes anything, says how
// many, and writes every one of the 400.
TEST_F(WorkerRole, ASuccessorOfAKilledWriterWritesEveryChangeTheKilledOneHeld) {
  const std::string uuid = "runnotif-kill-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string log = (stack_->root() / "runnotifications-kill.log").string();
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  auto announce = [](const std::string& id) {
    CloudProperties cp;
    cp.set_uuid(id);
    return source_->Announce("cloudproperties", id, &cp, nullptr, true);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-kill-probe").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-kill-probe") != std::string::npos;
      },
      30s))
      << ReadText(log);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      30s));

  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto lock = (*holder)->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("CloudProperties") + " IN EXCLUSIVE MODE").ok());
  constexpr int kChanges = 400;
  for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(announce("cloudproperties-kill-" + std::to_string(i)).ok());
  // The writer has taken every one of them, each waiting on the table.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == kChanges;
      },
      30s))
      << ReadText(log);
  testing::KillAndReap(pid_);
  pid_ = -1;
  const long long held = InFlight(stack_->store(), queue);
  ASSERT_GT(held, 0);
  lock->Rollback();

  const std::string next_log = (stack_->root() / "runnotifications-kill-next.log").string();
  pid_ = StartRole(uuid, next_log);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      90s))
      << ReadText(next_log);
  // The successor handled each one, those the killed writer held too.
  const std::string next = ReadText(next_log);
  for (int i = 0; i < kChanges; ++i) {
    const std::string id = "cloudproperties-kill-" + std::to_string(i);
    EXPECT_THAT(next, ::testing::HasSubstr("cloudproperties - " + id + "\n")) << id;
    EXPECT_TRUE(WaitFor([&] { return Stored("CloudProperties", id) != nullptr; }, 30s)) << id;
  }
  EXPECT_THAT(ReadText(next_log), ::testing::HasSubstr("task queue: put back " + std::to_string(held) +
                                                       " tasks that an earlier run of this worker held"));
}

// A second writer started under the uuid of a live one that holds 40
// changes behind a locked table: it waits for the first one's lease, ends
// with one line naming the uuid, and handles none of them; the first
// handles each once when the table is free again.
TEST_F(WorkerRole, ASecondWriterUnderALiveOnesUuidEndsAndHandlesNothing) {
  const std::string uuid = "runnotif-twice-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string log = (stack_->root() / "runnotifications-twice.log").string();
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  auto announce = [](const std::string& id) {
    CloudProperties cp;
    cp.set_uuid(id);
    return source_->Announce("cloudproperties", id, &cp, nullptr, true);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-twice-probe").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-twice-probe") != std::string::npos;
      },
      30s))
      << ReadText(log);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      30s));
  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto lock = (*holder)->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("CloudProperties") + " IN EXCLUSIVE MODE").ok());
  constexpr int kChanges = 40;
  for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(announce("cloudproperties-twice-" + std::to_string(i)).ok());
  ASSERT_TRUE(WaitFor([&] { return InFlight(stack_->store(), queue) == kChanges; }, 30s))
      << ReadText(log);

  const std::string second_log = (stack_->root() / "runnotifications-twice-second.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  const pid_t second = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, second_log);
  ASSERT_GT(second, 0);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 30s);
  if (!ended) testing::KillAndReap(second);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) != 0) << ReadText(second_log);
  const std::string out = ReadText(second_log);
  EXPECT_THAT(out, ::testing::HasSubstr("worker uuid runnotif-twice-1 is used by another process"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("cloudproperties - cloudproperties-twice-")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("put back")));
  EXPECT_EQ(InFlight(stack_->store(), queue), kChanges);

  lock->Rollback();
  EXPECT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      60s))
      << ReadText(log);
  const std::string first = ReadText(log);
  for (int i = 0; i < kChanges; ++i) {
    const std::string id = "cloudproperties-twice-" + std::to_string(i);
    const std::string line = "cloudproperties - " + id + "\n";
    size_t n = 0;
    for (size_t at = first.find(line); at != std::string::npos; at = first.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << id;
    EXPECT_TRUE(WaitFor([&] { return Stored("CloudProperties", id) != nullptr; }, 30s)) << id;
  }
}

// A writer paused past its lease while it holds changes behind a locked
// table (one change of each object begun, waiting for the table without a
// worker, and a later change of each object waiting behind it), a
// successor started under its uuid: the successor takes them over and
// handles each; the first one, resumed, begins none of the later changes
// and tries none of the begun ones again.
TEST_F(WorkerRole, AWriterPausedPastItsLeaseBeginsNothingItsSuccessorTookOver) {
  const std::string uuid = "runnotif-paused-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string log = (stack_->root() / "runnotifications-paused.log").string();
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  auto announce = [](const std::string& id, bool created) {
    CloudProperties cp;
    cp.set_uuid(id);
    if (!created) cp.add_cc_vtypes(CLOUD_VCENTER);
    return source_->Announce("cloudproperties", id, &cp, nullptr, created);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-paused-probe", true).IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-paused-probe") != std::string::npos;
      },
      30s))
      << ReadText(log);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      30s));
  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto lock = (*holder)->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("CloudProperties") + " IN EXCLUSIVE MODE").ok());
  // More objects than the writer has workers (8 a usable processor).
  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(usable), &usable), 0);
  const int objects = 8 * CPU_COUNT(&usable) + 40;
  auto id = [](int i) { return "cloudproperties-paused-" + std::to_string(i); };
  // How many changes of a type the first writer began: each is logged as
  // it begins.
  auto begun_in = [&](const std::string& text, const std::string& type) {
    size_t n = 0;
    for (int i = 0; i < objects; ++i) {
      const std::string line = type + " cloudproperties - " + id(i) + "\n";
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    }
    return n;
  };
  for (int i = 0; i < objects; ++i) ASSERT_TRUE(announce(id(i), true).ok());
  // Each object's creation begins, meets the table and waits for it
  // without a worker; its update, taken after it, waits behind it (or, once
  // the creation is tried again, takes its place: the creation's task is
  // let go, the update's stays in flight).
  ASSERT_TRUE(WaitFor([&] { return begun_in(ReadText(log), "CREATE") == static_cast<size_t>(objects); }, 30s))
      << ReadText(log);
  for (int i = 0; i < objects; ++i) ASSERT_TRUE(announce(id(i), false).ok());
  ASSERT_TRUE(WaitFor(
      [&] {
        const int64_t in_flight = InFlight(stack_->store(), queue);
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && in_flight >= objects &&
               in_flight <= 2 * objects;
      },
      30s))
      << ReadText(log);
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  const std::string before = ReadText(log);
  ASSERT_EQ(begun_in(before, "UPDATE"), 0u) << "an update began while its object's creation waited";

  const std::string second_log = (stack_->root() / "runnotifications-paused-second.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  const pid_t second = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, second_log);
  ASSERT_GT(second, 0);
  const bool second_ready = testing::WaitForText(second_log, "Entering Main Event Loop", 30s);
  kuv::testing::Resume(pid_);
  if (!second_ready) testing::KillAndReap(second);
  ASSERT_TRUE(second_ready) << ReadText(second_log);
  EXPECT_TRUE(testing::WaitForText(log, "was taken over on Redis Client", 30s)) << ReadText(log);

  lock->Rollback();
  for (int i = 0; i < objects; ++i) {
    EXPECT_TRUE(WaitFor([&] { return ReadText(second_log).find("cloudproperties - " + id(i) + "\n") != std::string::npos; },
                        60s))
        << id(i);
    EXPECT_TRUE(WaitFor(
        [&] {
          auto cp = StoredMessage<CloudProperties>("CloudProperties", id(i));
          return cp.has_value() && cp->cc_vtypes_size() == 1;
        },
        30s))
        << id(i);
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 &&
               InFlight(stack_->store(), queue) == 0;
      },
      60s));
  // Nothing more began on the first writer once it was resumed.
  EXPECT_EQ(begun_in(ReadText(log), "UPDATE"), 0u) << ReadText(log);
  EXPECT_EQ(begun_in(ReadText(log), "CREATE"), static_cast<size_t>(objects)) << ReadText(log);
  testing::KillAndReap(second);
}

// A writer paused past its lease while its saves of 40 objects wait on
// rows that another transaction holds (some of its tries under way, their
// transactions open); the rows are let go and a successor under its uuid
// takes the changes over; the objects change again (half of them are
// deleted) and the first writer is resumed. Every row ends as the
// datastore holds its object, and stays so: the first writer writes
// nothing more, none of its tries lands after the successor's writes, and
// no deleted object gets its row back.
TEST_F(WorkerRole, AWriterTakenOverWhileItsSavesWaitOnHeldRowsWritesNoOlderState) {
  const std::string uuid = "runnotif-fenced-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string log = (stack_->root() / "runnotifications-fenced.log").string();
  // The workers alone write the objects: this process's writer, which the
  // changes reach too, lets them go.
  notif_->SetCallbackFunction([](infra::Notification, std::function<void()> done) { done(); });
  absl::Cleanup own_writer = [] {
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
  };
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  constexpr int kObjects = 40;
  const std::string prefix = "serviceengine-fenced-";
  auto id = [&](int i) { return prefix + std::to_string(i); };
  auto announce = [](const std::string& id, const std::string& name, bool created) {
    ServiceEngine se;
    se.set_uuid(id);
    se.set_name(name);
    return source_->Announce("serviceengine", id, &se, nullptr, created);
  };
  auto name_of = [](const std::string& id) -> std::optional<std::string> {
    auto m = StoredMessage<ServiceEngine>("ServiceEngine", id);
    if (!m) return std::nullopt;
    return m->name();
  };
  auto drained = [&] {
    return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && InFlight(stack_->store(), queue) == 0;
  };
  // Stored as the first writer writes them (announced until its watch has
  // seen the first).
  ASSERT_TRUE(WaitFor(
      [&] {
        announce(id(0), "v0", true).IgnoreError();
        return name_of(id(0)) == "v0";
      },
      30s))
      << ReadText(log);
  for (int i = 1; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), "v0", true).ok());
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kObjects; ++i) {
          if (name_of(id(i)) != "v0") return false;
        }
        return drained();
      },
      30s));

  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(hold->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid LIKE $1 FOR UPDATE", {prefix + "%"})
                  .ok());
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), "v1", false).ok());
  // Paused while its saves wait: those of its tries under way then hold
  // their transactions open through the pause.
  ASSERT_TRUE(WaitFor(
      [&] {
        return InFlight(stack_->store(), queue) == kObjects &&
               Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0";
      },
      30s))
      << ReadText(log);
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  absl::Cleanup resume = [&] { kuv::testing::Resume(pid_); };
  hold->Rollback();

  const std::string second_log = (stack_->root() / "runnotifications-fenced-second.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  const pid_t second = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, second_log);
  ASSERT_GT(second, 0);
  absl::Cleanup reap_second = [&] { testing::KillAndReap(second); };
  ASSERT_TRUE(testing::WaitForText(second_log, "Entering Main Event Loop", 30s)) << ReadText(second_log);
  ASSERT_TRUE(testing::WaitForText(second_log, "put back ", 30s)) << ReadText(second_log);
  for (int i = 0; i < kObjects; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(announce(id(i), "v2", false).ok());
    } else {
      ASSERT_TRUE(source_->AnnounceDelete("serviceengine", id(i), "ServiceEngine", "").ok());
    }
  }
  std::move(resume).Invoke();
  EXPECT_TRUE(testing::WaitForText(log, "was taken over on Redis Client", 30s)) << ReadText(log);

  auto as_stored = [&](int i) { return i % 2 == 0 ? name_of(id(i)) == "v2" : !name_of(id(i)).has_value(); };
  auto all_as_stored = [&] {
    for (int i = 0; i < kObjects; ++i) {
      if (!as_stored(i)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return all_as_stored() && drained(); }, 60s)) << ReadText(log) << ReadText(second_log);
  // The first writer's parked saves come due within a pause of a few
  // seconds: none of them writes, while it runs and after it ends.
  std::string seen;
  auto mismatch = [&] {
    for (int i = 0; i < kObjects; ++i) {
      if (!as_stored(i)) {
        seen = id(i) + ": " + name_of(id(i)).value_or("(no row)");
        return true;
      }
    }
    return false;
  };
  const bool wrote = WaitFor([&] { return mismatch() || !Alive(); }, 10s) && mismatch();
  EXPECT_FALSE(wrote) << seen;
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_TRUE(as_stored(i)) << id(i) << ": " << name_of(id(i)).value_or("(no row)");
  }
}

// The role's lock_timeout (a DBA's setting) and a migration's lock on the
// VM table outlasting it: the worker's reads of the stored VMs time out,
// and it keeps every change met so, waiting as for held rows, and writes
// each VM's newest state once the lock goes; nothing is given up.
TEST_F(WorkerRole, ALockTimeOutMetByAReadGivesNoChangeUp) {
  const std::string log = (stack_->root() / "runnotifications-locks.log").string();
  pid_ = StartRole("runnotif-worker-locks", log);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitFor(
      [&] {
        CloudProperties cp;
        cp.set_uuid("cloudproperties-locks");
        source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true).IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-locks") != std::string::npos;
      },
      30s))
      << ReadText(log);
  constexpr int kVms = 5;
  auto vm = [](int i, const std::string& name) {
    VIMgrVMRuntime rt;
    rt.set_type(CLOUD_VCENTER);
    rt.set_uuid("vimgrvmruntime-role-locks-" + std::to_string(i));
    rt.set_name(name);
    rt.set_managed_object_id("mo-" + rt.uuid());
    return rt;
  };
  auto name_of = [](const std::string& uuid) {
    auto m = StoredMessage<VIMgrVMRuntime>("VIMgrVMRuntime", uuid);
    return m ? m->name() : "";
  };
  for (int i = 0; i < kVms; ++i) {
    VIMgrVMRuntime rt = vm(i, "initial");
    ASSERT_TRUE(source_->Announce("vimgrvm", rt.uuid(), nullptr, &rt, true).ok());
  }
  for (int i = 0; i < kVms; ++i) {
    EXPECT_TRUE(WaitFor([&] { return name_of(vm(i, "").uuid()) == "initial"; }, 30s)) << i;
  }
  std::string e;
  ASSERT_TRUE(pg_->RunSql("ALTER ROLE kuv SET lock_timeout = '200ms'", &e, "", "postgres")) << e;
  // Reset for the sessions that follow (those open now end, as below).
  absl::Cleanup reset = [&] {
    pg_->RunSql("ALTER ROLE kuv RESET lock_timeout", &e, "", "postgres");
    pg_->RunSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kuv' AND "
                "pid <> pg_backend_pid()",
                &e, "", "postgres");
  };
  ASSERT_TRUE(pg_->RunSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kuv' AND "
                          "pid <> pg_backend_pid()",
                          &e, "", "postgres"))
      << e;
  auto lock = infra::GetDb()->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("VIMgrVMRuntime") + " IN ACCESS EXCLUSIVE MODE").ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  for (int i = 0; i < kVms; ++i) {
    VIMgrVMRuntime rt = vm(i, "newest");
    ASSERT_TRUE(source_->Announce("vimgrvm", rt.uuid(), nullptr, &rt).ok());
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string out = ReadText(log);
        return out.find("rows that other transactions hold keep") != std::string::npos ||
               out.find(" given up") != std::string::npos;
      },
      30s))
      << ReadText(log);
  std::move(unlock).Invoke();
  for (int i = 0; i < kVms; ++i) {
    EXPECT_TRUE(WaitFor([&] { return name_of(vm(i, "").uuid()) == "newest"; }, 30s)) << i;
  }
  const std::string out = ReadText(log);
  EXPECT_EQ(out.find("given up"), std::string::npos) << out;
  EXPECT_TRUE(Alive());
}

// The fence of the worker's uuid held by another transaction (a run frozen
// inside its raise until the server ends it): the worker's writes wait,
// told on the held rows' line naming the fence, and land once it is free.
TEST_F(WorkerRole, AFenceHeldByAnotherRunIsNamedWhileTheWritesWait) {
  const std::string uuid = "runnotif-worker-fence-held";
  auto held = infra::GetDb()->Begin();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->Query(R"(SELECT pg_advisory_xact_lock("kuv_worker_fence_lock"($1)))", {uuid}).ok());
  absl::Cleanup release = [&] { held->Rollback(); };
  const std::string log = (stack_->root() / "runnotifications-fence-held.log").string();
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  auto announce = [] {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-fence-held");
    return source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true);
  };
  const std::string named = "(the write fence of worker " + uuid + " is held by another transaction";
  ASSERT_TRUE(WaitFor(
      [&] {
        announce().IgnoreError();
        return ReadText(log).find(named) != std::string::npos;
      },
      30s))
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("rows that other transactions hold keep"), std::string::npos) << ReadText(log);
  std::move(release).Invoke();
  EXPECT_TRUE(WaitFor([] { return Stored("CloudProperties", "cloudproperties-fence-held") != nullptr; }, 30s));
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(log).find("no notification waits for rows that other transactions hold any more") !=
           std::string::npos;
  })) << ReadText(log);
  EXPECT_TRUE(Alive());
}

// A writer stopped (SIGSTOP) inside its fence raise, after the raise's
// statement was answered and before its COMMIT (a paused machine, a cut
// network), and a successor of its uuid started: the server ends the
// frozen transaction once it sits idle past its bound, so the successor
// raises the fence and writes every change while the older run stays
// frozen, not only once it is resumed.
TEST_F(WorkerRole, AWriterFrozenInsideItsFenceRaiseHoldsItsSuccessorBackOnlySeconds) {
  constexpr int kObjects = 50;
  const std::string uuid = "runnotif-frozen-raise";
  // The first raise of this uuid's fence sleeps inside its statement, so
  // that the stop falls between its answer and its COMMIT.
  ASSERT_NO_FATAL_FAILURE(Sql("CREATE TABLE IF NOT EXISTS kuv_test_slow_raise (node text PRIMARY KEY, left_n int); "
                              "GRANT ALL ON kuv_test_slow_raise TO PUBLIC"));
  ASSERT_NO_FATAL_FAILURE(
      Sql("INSERT INTO kuv_test_slow_raise VALUES ('" + uuid + "', 1) ON CONFLICT (node) DO UPDATE SET left_n = 1"));
  ASSERT_NO_FATAL_FAILURE(
      Sql("CREATE OR REPLACE FUNCTION kuv_test_slow_raise() RETURNS trigger AS $$ BEGIN "
          "UPDATE kuv_test_slow_raise SET left_n = left_n - 1 WHERE node = NEW.node_uuid AND left_n > 0; "
          "IF FOUND THEN PERFORM pg_sleep(3); END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
  ASSERT_NO_FATAL_FAILURE(Sql("DROP TRIGGER IF EXISTS kuv_test_slow_raise ON kuv_worker_fence"));
  ASSERT_NO_FATAL_FAILURE(Sql("CREATE TRIGGER kuv_test_slow_raise BEFORE INSERT OR UPDATE ON kuv_worker_fence "
                              "FOR EACH ROW EXECUTE FUNCTION kuv_test_slow_raise()"));
  absl::Cleanup untrigger = [&] {
    std::string e;
    pg_->RunSql("DROP TRIGGER IF EXISTS kuv_test_slow_raise ON kuv_worker_fence", &e);
  };
  const std::string log = (stack_->root() / "runnotifications-frozen-raise.log").string();
  pid_ = StartRole(uuid, log);
  ASSERT_FALSE(HasFailure());
  auto announce = [](const std::string& id, int types) {
    CloudProperties cp;
    cp.set_uuid(id);
    for (int t = 0; t < types; ++t) cp.add_cc_vtypes(CLOUD_VCENTER);
    return source_->Announce("cloudproperties", id, &cp, nullptr, types == 0);
  };
  // A change makes the run raise its fence before it writes.
  ASSERT_TRUE(announce("cloudproperties-frozen-raise-probe", 0).ok());
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%kuv_worker_fence_raise%' AND wait_event = 'PgSleep'";
  ASSERT_TRUE(WaitFor([&] { return Scalar(sleeping) == "1"; }, 30s)) << ReadText(log);
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  absl::Cleanup resume = [&] { kuv::testing::Resume(pid_); };
  // The statement answered; the transaction waits for a COMMIT that the
  // stopped run does not send.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%kuv_worker_fence_raise%' "
                      "AND state = 'idle in transaction'") == "1";
      },
      30s));

  // This process's own writer takes none of these changes meanwhile (they
  // wait unacknowledged, and are handed to it at the end), so that every
  // row below is the successor's.
  std::mutex kept_mu;
  std::vector<std::pair<infra::Notification, std::function<void()>>> kept;
  notif_->SetCallbackFunction([&](infra::Notification n, std::function<void()> done) {
    if (n.uuid.starts_with("cloudproperties-frozen-raise")) {
      std::lock_guard l(kept_mu);
      kept.emplace_back(std::move(n), std::move(done));
      return;
    }
    writer_->Dispatch(std::move(n), std::move(done));
  });
  absl::Cleanup hand_over = [&] {
    notif_->SetCallbackFunction([w = writer_](infra::Notification n, std::function<void()> done) {
      w->Dispatch(std::move(n), std::move(done));
    });
    std::lock_guard l(kept_mu);
    for (auto& [n, done] : kept) writer_->Dispatch(std::move(n), std::move(done));
  };
  const std::string second_log = (stack_->root() / "runnotifications-frozen-raise-second.log").string();
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  const auto started = std::chrono::steady_clock::now();
  const pid_t second = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, second_log);
  ASSERT_GT(second, 0);
  absl::Cleanup stop_second = [&] { testing::KillAndReap(second); };
  static int round = 0;
  const std::string prefix = "cloudproperties-frozen-raise-r" + std::to_string(++round) + "-";
  auto id = [&](int i) { return prefix + std::to_string(i); };
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), 0).ok());
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(id(i), 1 + i % 3).ok());
  auto written = [&] {
    int n = 0;
    for (int i = 0; i < kObjects; ++i) {
      auto cp = StoredMessage<CloudProperties>("CloudProperties", id(i));
      n += cp.has_value() && cp->cc_vtypes_size() == 1 + i % 3;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return written() == kObjects; }, 60s))
      << written() << " of " << kObjects << " written\n" << ReadText(second_log);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Written while the first run stays frozen.
  EXPECT_TRUE(testing::AllThreadsStopped(pid_));
  std::cout << "all " << kObjects << " written " << secs << " s after the successor's start\n";
}

TEST_F(WorkerRole, AnObjectWhoseKeyIsNotUtf8IsHandled) {
  const std::string log = (stack_->root() / "runnotifications-bytes.log").string();
  pid_ = StartRole("runnotif-worker-bytes", log);
  ASSERT_FALSE(HasFailure());
  auto announce = [](const std::string& uuid) {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-bytes");
    return source_->Announce("cloudproperties", uuid, &cp, nullptr, true);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        announce("cloudproperties-plain").IgnoreError();
        return ReadText(log).find("cloudproperties - cloudproperties-plain") != std::string::npos;
      },
      30s))
      << ReadText(log);

  // The notify script writes the key's bytes into its JSON as they are.
  ASSERT_TRUE(announce(std::string("cloudproperties-\xff\xfe\xc0\xaf", 20)).ok());
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(log).find(R"(cloudproperties - cloudproperties-\xff\xfe\xc0\xaf)") != std::string::npos;
  })) << ReadText(log);
  const std::string out = ReadText(log);
  EXPECT_EQ(out.find("Failed to unmarshal DB notification"), std::string::npos) << out;
  EXPECT_EQ(out.find("Task was nil"), std::string::npos) << out;
  EXPECT_TRUE(Alive());
}

// The holder's change is written while the change meeting its name looks
// the holder up: the role's read of the holder's row answers with the row
// as it was, and its reply (held back by a relay in front of the database)
// reaches the role only once the holder's change is written and
// acknowledged. The name is free by then: the change is tried once more and
// written, not given up. A DBA's unique index on service engines' names;
// the holder's row held by another session until its change is let go.
TEST_F(WorkerRole, AHolderWrittenWhileItIsLookedUpIsOneMoreTry) {
  const std::string uuid = "runnotif-race-1";
  const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
  const std::string log = (stack_->root() / "runnotifications-race.log").string();
  OnlyTheRoleWrites();
  Sql("CREATE UNIQUE INDEX IF NOT EXISTS rn_race_name ON " + Table("ServiceEngine") +
      " (((json_data::jsonb)->>'name')) WHERE uuid LIKE 'serviceengine-race-%'");
  absl::Cleanup drop = [] { Sql("DROP INDEX IF EXISTS rn_race_name"); };
  std::unique_ptr<testing::ReplyCutter> relay = testing::ReplyCutter::Start(pg_->port());
  ASSERT_NE(relay, nullptr);
  std::vector<std::string> env = stack_->Env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("KUV_PORT_DB=", 0) == 0; });
  env.push_back("KUV_PORT_DB=" + std::to_string(relay->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  pid_ = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
  const std::string a = "serviceengine-race-a", b = "serviceengine-race-b";
  auto name = &SeName;
  auto announce = &AnnounceSe;
  auto drained = [&] {
    return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && InFlight(stack_->store(), queue) == 0;
  };
  // The role's queues are made once its loops run.
  ASSERT_TRUE(WaitFor(
      [&] {
        announce(a, "race-n1", true).IgnoreError();
        return name(a) == "race-n1";
      },
      30s))
      << ReadText(log);
  ASSERT_TRUE(announce(b, "race-n2", true).ok());
  ASSERT_TRUE(WaitFor([&] { return name(b) == "race-n2" && drained(); }, 30s)) << ReadText(log);

  auto holder = testing::OpenDb(*pg_);
  ASSERT_TRUE(holder.ok()) << holder.status();
  auto hold = (*holder)->Begin();
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(hold->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid = $1 FOR UPDATE", {b}).ok());
  ASSERT_TRUE(announce(b, "race-n3", false).ok());
  ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("rows that other transactions hold keep 1") != std::string::npos; },
                      30s))
      << "b's change does not wait: " << ReadText(log);
  // a meets race-n2, still b's, and looks b up: the reply waits in the relay.
  relay->HoldReplyAfter("uuid IS DISTINCT FROM");
  ASSERT_TRUE(announce(a, "race-n2", false).ok());
  ASSERT_TRUE(WaitFor([&] { return relay->holding(); }, 30s)) << "a's look-up was not seen: " << ReadText(log);
  hold->Rollback();
  // b's change written and acknowledged meanwhile: only a's is in flight.
  EXPECT_TRUE(WaitFor([&] { return name(b) == "race-n3" && InFlight(stack_->store(), queue) == 1; }, 30s))
      << name(b) << ", " << InFlight(stack_->store(), queue) << " in flight";
  relay->ReleaseHeld();
  EXPECT_TRUE(WaitFor([&] { return name(a) == "race-n2"; }, 30s)) << "a stays " << name(a) << ": " << ReadText(log);
  EXPECT_TRUE(WaitFor(drained, 30s));
  EXPECT_THAT(ReadText(log), ::testing::Not(::testing::HasSubstr(a + " given up")));
  EXPECT_TRUE(Alive());
}

// A swap through a spare name that a writer holds while the database is
// away, A (a to t), B (b to a), A (t to b), when the writer is stopped
// (SIGTERM) or killed (SIGKILL): its successor under the same uuid reads
// each object's newest state (A's two changes as one), and finds the two
// changes waiting on one another for their names. They are written
// together in one transaction, none given up.
TEST_F(WorkerRole, ASwapHeldAcrossAStopOrAKillIsWrittenWhole) {
  OnlyTheRoleWrites();
  Sql("CREATE UNIQUE INDEX IF NOT EXISTS rn_swap_name ON " + Table("ServiceEngine") +
      " (((json_data::jsonb)->>'name')) WHERE uuid LIKE 'serviceengine-swapstop-%'");
  absl::Cleanup drop = [] { Sql("DROP INDEX IF EXISTS rn_swap_name"); };
  std::vector<std::string> env = stack_->Env();
  env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
  env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
  auto name = &SeName;
  auto announce = &AnnounceSe;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
    const std::string uuid = "runnotif-swapstop-" + std::to_string(signal);
    const std::string queue = "notify-kuv-worker:runnotifications-" + uuid;
    auto drained = [&] {
      return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0 && InFlight(stack_->store(), queue) == 0;
    };
    const std::string log = (stack_->root() / ("runnotifications-swapstop-" + std::to_string(signal) + ".log")).string();
    pid_ = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log, {"--stop_grace_secs=1"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
    const std::string tag = "serviceengine-swapstop-" + std::to_string(signal) + "-";
    const std::string a = tag + "a", b = tag + "b";
    // The role's queues are made once its loops run.
    ASSERT_TRUE(WaitFor(
        [&] {
          announce(a, tag + "na", true).IgnoreError();
          return name(a) == tag + "na";
        },
        30s))
        << ReadText(log);
    ASSERT_TRUE(announce(b, tag + "nb", true).ok());
    ASSERT_TRUE(WaitFor([&] { return name(b) == tag + "nb" && drained(); }, 30s)) << ReadText(log);

    pg_->Stop();
    for (const auto& [which, n] : {std::pair{a, tag + "spare"}, {b, tag + "na"}, {a, tag + "nb"}}) {
      ASSERT_TRUE(announce(which, n, false).ok());
      // Taken, each before the next, as a user's changes come.
      ASSERT_TRUE(WaitFor([&] { return Redis(stack_->store(), {"LLEN", "q:" + queue}) == 0; }, 30s));
    }
    ASSERT_TRUE(WaitFor([&] { return InFlight(stack_->store(), queue) > 0; }, 30s)) << ReadText(log);
    if (signal == SIGKILL) {
      testing::KillAndReap(pid_);
    } else {
      ::kill(pid_, SIGTERM);
      ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30s)) << ReadText(log);
    }
    pid_ = -1;
    std::string err;
    ASSERT_TRUE(pg_->Restart(&err)) << err;

    const std::string next_log = log + ".next";
    pid_ = StartRole(uuid, next_log);
    ASSERT_GT(pid_, 0);
    EXPECT_TRUE(WaitFor([&] { return name(a) == tag + "nb" && name(b) == tag + "na"; }, 90s))
        << "a " << name(a) << ", b " << name(b) << ": " << ReadText(next_log);
    EXPECT_TRUE(WaitFor(drained, 60s)) << ReadText(next_log);
    EXPECT_THAT(ReadText(next_log), ::testing::Not(::testing::HasSubstr(" given up"))) << ReadText(next_log);
    EXPECT_TRUE(Alive());
    testing::KillAndReap(pid_);
    pid_ = -1;
  }
}

}  // namespace
}  // namespace kuv::runnotif_test
