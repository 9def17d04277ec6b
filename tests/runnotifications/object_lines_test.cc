// The writer's pools without servers: lines per object in delivery order,
// merging of a waiting notification into a later one, room, table turns
// that hold no worker, and the log lines of waits that hold up work.

#include "controller/runnotifications/object_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "controller/runnotifications/runnotifications.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using controller::runnotifications::ObjectLines;
using controller::runnotifications::Writer;
using infra::Notification;
using testing::WaitFor;
using namespace std::chrono_literals;

// Runs block while their object's gate is shut.
class Gates {
 public:
  void Shut(const std::string& uuid) {
    std::lock_guard l(mu_);
    shut_.push_back(uuid);
  }
  void Open(const std::string& uuid) {
    {
      std::lock_guard l(mu_);
      std::erase(shut_, uuid);
    }
    cv_.notify_all();
  }
  void Pass(const std::string& uuid) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return std::find(shut_.begin(), shut_.end(), uuid) == shut_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> shut_;
};

// What ran, in order, as "uuid:version".
class Record {
 public:
  void Add(const Notification& n) {
    std::lock_guard l(mu_);
    ran_.push_back(n.uuid + ":" + std::to_string(n.version));
  }
  std::vector<std::string> Of(const std::string& uuid) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& r : ran_) {
      if (r.rfind(uuid + ":", 0) == 0) out.push_back(r);
    }
    return out;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return ran_.size();
  }
  // Runs of the objects whose uuid begins so.
  size_t Count(const std::string& prefix) const {
    std::lock_guard l(mu_);
    return std::count_if(ran_.begin(), ran_.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
};

Notification Update(const std::string& table, const std::string& uuid, int64_t version) {
  Notification n;
  n.type = "UPDATE";
  n.table = table;
  n.uuid = uuid;
  n.version = version;
  return n;
}

struct Fixture {
  explicit Fixture(ObjectLines::Limits limits, ObjectLines::Merge merge = &Writer::Supersedes)
      : lines(
            "test-pool", limits,
            [this](Notification& n, ObjectLines::Done done) {
              gates.Pass(n.uuid);
              record.Add(n);
              done();
            },
            std::move(merge)) {}
  // Submits with a done that counts.
  bool Submit(const std::string& key, Notification n) {
    return lines.Submit(key, std::move(n), [this] { ++done; });
  }
  Gates gates;
  Record record;
  std::atomic<int> done{0};
  ObjectLines lines;
};

TEST(ObjectLinesTest, AnObjectsWaitingUpdatesMergeIntoTheLatestAndTheOrderIsKept) {
  Fixture f({.workers = 2, .capacity = 8, .per_object = 2});
  f.gates.Shut("hot");
  ASSERT_TRUE(f.Submit("hot", Update("cloudproperties", "hot", 1)));
  ASSERT_TRUE(WaitFor([&] { return f.lines.Waiting() == 0; }));  // 1 runs, held at its gate
  // Far more than the line holds: each merges into the one waiting.
  for (int v = 2; v <= 500; ++v) ASSERT_TRUE(f.Submit("hot", Update("cloudproperties", "hot", v)));
  EXPECT_EQ(f.lines.Waiting(), 1u);
  EXPECT_EQ(f.lines.Merged(), 498u);
  EXPECT_EQ(f.done.load(), 498);  // the merged ones are finished unrun
  // Another object runs while the first is held.
  ASSERT_TRUE(f.Submit("cold", Update("cloudproperties", "cold", 1)));
  EXPECT_TRUE(WaitFor([&] { return f.record.Of("cold").size() == 1; }));
  f.gates.Open("hot");
  EXPECT_TRUE(WaitFor([&] { return f.done.load() == 501; }));
  EXPECT_EQ(f.record.Of("hot"), (std::vector<std::string>{"hot:1", "hot:500"}));
}

// What the later one cannot stand for stays: a delete between writes, a
// later one lacking a message the earlier carries, another table sharing
// the key, a vCenter in another discovery state.
TEST(ObjectLinesTest, NotificationsThatALaterOneDoesNotStandForAllRun) {
  auto with = [](Notification n, bool config, bool runtime) {
    if (config) n.config = std::make_shared<VIMgrVcenterRuntime>();
    if (runtime) n.runtime = std::make_shared<VIMgrVcenterRuntime>();
    return n;
  };
  auto vcenter = [](int64_t version, int state) {
    Notification n = Update("vimgrvcenter", "vc", version);
    auto rt = std::make_shared<VIMgrVcenterRuntime>();
    rt->set_inventory_state(static_cast<VCENTER_DISCOVERY_STATE>(state));
    n.runtime = rt;
    return n;
  };
  struct Row {
    const char* name;
    std::vector<Notification> waiting;  // after the one held, in order
    std::vector<std::string> ran;       // of the waiting ones
  };
  Notification del = Update("cloudproperties", "x", 3);
  del.type = "DELETE";
  Notification del4 = del;
  del4.version = 4;
  const std::vector<Row> rows = {
      {"update, delete, update",
       {Update("cloudproperties", "x", 2), del, Update("cloudproperties", "x", 4)},
       {"x:2", "x:3", "x:4"}},
      {"two deletes merge", {Update("cloudproperties", "x", 2), del, del4}, {"x:2", "x:4"}},
      {"runtime, then configuration only",
       {with(Update("virtualservice", "x", 2), false, true), with(Update("virtualservice", "x", 3), true, false)},
       {"x:2", "x:3"}},
      {"configuration, then both",
       {with(Update("virtualservice", "x", 2), true, false), with(Update("virtualservice", "x", 3), true, true)},
       {"x:3"}},
      {"two tables of one uuid", {Update("pool", "x", 2), Update("virtualservice", "x", 3)}, {"x:2", "x:3"}},
      {"vCenter states", {vcenter(2, 6), vcenter(3, 6), vcenter(4, 5), vcenter(5, 6)}, {"vc:3", "vc:4", "vc:5"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f({.workers = 1, .capacity = 16, .per_object = 8});
    const std::string uuid = row.waiting.front().uuid;
    f.gates.Shut(uuid);
    ASSERT_TRUE(f.Submit(uuid, Update("cloudproperties", uuid, 1)));
    ASSERT_TRUE(WaitFor([&] { return f.lines.Waiting() == 0; }));
    for (const Notification& n : row.waiting) ASSERT_TRUE(f.Submit(uuid, n));
    f.gates.Open(uuid);
    EXPECT_TRUE(WaitFor([&] { return f.done.load() == static_cast<int>(row.waiting.size()) + 1; }));
    std::vector<std::string> ran = f.record.Of(uuid);
    ASSERT_FALSE(ran.empty());
    ran.erase(ran.begin());  // the one held
    EXPECT_EQ(ran, row.ran);
  }
}

TEST(ObjectLinesTest, AFullLineWaitsForRoomAndTheWaitIsLogged) {
  testing::LogCapture log;
  Fixture f({.workers = 1, .capacity = 16, .per_object = 2, .report_after = 100ms, .report_every = 10s},
            [](const Notification&, const Notification&) { return false; });
  f.gates.Shut("hot");
  ASSERT_TRUE(f.Submit("hot", Update("cloudproperties", "hot", 1)));
  ASSERT_TRUE(WaitFor([&] { return f.lines.Waiting() == 0; }));
  ASSERT_TRUE(f.Submit("hot", Update("cloudproperties", "hot", 2)));
  ASSERT_TRUE(f.Submit("hot", Update("cloudproperties", "hot", 3)));
  std::atomic<bool> queued{false};
  std::jthread third([&] { queued = f.Submit("hot", Update("cloudproperties", "hot", 4)); });
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::WARNING, "test-pool: UPDATE cloudproperties - hot has waited") &&
           log.Contains(google::WARNING, "for room (its object has the most notifications waiting");
  }));
  EXPECT_TRUE(log.Contains(google::WARNING,
                           "test-pool: 1 notifications have run for over 0.1 s, the longest "
                           "UPDATE cloudproperties - hot for"));
  EXPECT_FALSE(queued.load());
  f.gates.Open("hot");
  third.join();
  EXPECT_TRUE(queued.load());
  EXPECT_TRUE(WaitFor([&] { return f.done.load() == 4; }));
  EXPECT_EQ(f.record.Of("hot"), (std::vector<std::string>{"hot:1", "hot:2", "hot:3", "hot:4"}));
}

// A table's held object keeps the other tables waiting for their turn, but
// no worker: the served table's later notifications run at once. The turn
// kept is logged; the others run once it ends.
TEST(ObjectLinesTest, NotificationsWaitingForTheirTablesTurnHoldNoWorker) {
  testing::LogCapture log;
  Fixture f({.workers = 2, .capacity = 64, .per_object = 4, .table_turns = true, .report_after = 100ms});
  f.gates.Shut("vm-held");
  ASSERT_TRUE(f.Submit("vimgrvm-vm-held", Update("vimgrvm", "vm-held", 1)));
  ASSERT_TRUE(WaitFor([&] { return f.lines.Waiting() == 0; }));
  for (int i = 0; i < 20; ++i) {
    const std::string uuid = "host-" + std::to_string(i);
    ASSERT_TRUE(f.Submit("vimgrhost-" + uuid, Update("vimgrhost", uuid, 1)));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string uuid = "vm-" + std::to_string(i);
    ASSERT_TRUE(f.Submit("vimgrvm-" + uuid, Update("vimgrvm", uuid, 1)));
  }
  // The other VMs join the running turn and are written by the one worker
  // left; no host runs.
  EXPECT_TRUE(WaitFor([&] { return f.record.Size() == 5; }));
  EXPECT_EQ(f.record.Of("host-0").size(), 0u);
  using Turns = std::list<std::pair<std::string, int>>;
  EXPECT_EQ(f.lines.Turns(), (Turns{{"vimgrvm", 1}, {"vimgrhost", 20}}));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::WARNING, "test-pool: table vimgrvm has held its turn for") &&
           log.Contains(google::WARNING, "while 20 notifications of 1 other tables wait for theirs");
  }));
  f.gates.Open("vm-held");
  EXPECT_TRUE(WaitFor([&] { return f.done.load() == 26; }));
  EXPECT_EQ(f.record.Of("host-19").size(), 1u);
  EXPECT_TRUE(f.lines.Turns().empty());

  // A table whose turn ended joins the tail again.
  f.gates.Shut("host-x");
  ASSERT_TRUE(f.Submit("vimgrhost-host-x", Update("vimgrhost", "host-x", 2)));
  ASSERT_TRUE(f.Submit("vimgrvm-vm-x", Update("vimgrvm", "vm-x", 2)));
  EXPECT_EQ(f.lines.Turns(), (Turns{{"vimgrhost", 1}, {"vimgrvm", 1}}));
  f.gates.Open("host-x");
  EXPECT_TRUE(WaitFor([&] { return f.done.load() == 28; }));
}

// One notification at a time over many objects, as a steady light load
// comes: it keeps running on the worker that ran the one before, so the
// other workers never run and never take memory of their own (stack pages,
// allocator caches) for it.
TEST(ObjectLinesTest, ALightLoadKeepsRunningOnTheSameWorkers) {
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 32, .capacity = 64, .per_object = 4},
      [&](Notification&, ObjectLines::Done d) {
        {
          std::lock_guard l(mu);
          ran_on.insert(std::this_thread::get_id());
        }
        d();
      },
      &Writer::Supersedes);
  for (int i = 0; i < 300; ++i) {
    const std::string uuid = "object-" + std::to_string(i % 150);
    ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, i), [&] { ++done; }));
    ASSERT_TRUE(WaitFor([&] { return done.load() == i + 1; }));
    // As the next change of a steady load comes: after this one's worker
    // is idle again.
    ASSERT_TRUE(WaitFor([&] { return lines.Idle() == 32; }));
  }
  std::lock_guard l(mu);
  EXPECT_LE(ran_on.size(), 2u);
}

// A run that leaves its notification unfinished (its rows held, say):
// parked, it holds its object's line, so the object's later notification
// waits behind it, but no worker: the other objects run meanwhile. It runs
// again, with what its runs kept, until a run finishes it.
TEST(ObjectLinesTest, AParkedNotificationHoldsItsLineButNoWorker) {
  std::atomic<bool> released{false};
  std::atomic<int> held_runs{0};
  Record record;
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 2, .capacity = 64, .per_object = 4},
      [&](Notification& n, ObjectLines::Done d) {
        if (n.uuid == "held" && n.version == 1) {
          // Its runs count themselves in what they keep.
          std::any* state = ObjectLines::CurrentState();
          ASSERT_NE(state, nullptr);
          if (!state->has_value()) *state = 0;
          *state = std::any_cast<int>(*state) + 1;
          ++held_runs;
          if (!released) {
            ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + 5ms);
            return;
          }
          n.version = 100 + std::any_cast<int>(*state);  // recorded: the runs it took
        }
        record.Add(n);
        d();
      },
      nullptr);
  ASSERT_TRUE(lines.Submit("held", Update("cloudproperties", "held", 1), [&] { ++done; }));
  ASSERT_TRUE(lines.Submit("held", Update("cloudproperties", "held", 2), [&] { ++done; }));
  ASSERT_TRUE(WaitFor([&] { return held_runs.load() >= 3; }));
  // Far more than the workers: each runs while the held one is parked.
  for (int i = 0; i < 40; ++i) {
    const std::string uuid = "free-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 1), [&] { ++done; }));
  }
  EXPECT_TRUE(WaitFor([&] { return done.load() == 40; }));
  EXPECT_TRUE(record.Of("held").empty());
  // It runs again every 5 ms, so a single look may fall in a run: waited
  // for as parked with no worker busy.
  EXPECT_TRUE(WaitFor([&] { return lines.Parked() == 1u && lines.Idle() == 2u; }))
      << "parked " << lines.Parked() << ", idle workers " << lines.Idle();
  EXPECT_EQ(lines.Waiting(), 1u);  // the held object's later one
  released = true;
  EXPECT_TRUE(WaitFor([&] { return done.load() == 42; }));
  const std::vector<std::string> held = record.Of("held");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_GE(std::stoi(held[0].substr(5)), 104) << "the runs did not keep their state";
  EXPECT_EQ(held[1], "held:2");
  EXPECT_EQ(lines.Parked(), 0u);
}

// Many objects parked (their rows held), each with a later change waiting
// behind it: more of those than the pool may hold waiting. They take none
// of its room, so the delivery goes on and the other objects run while
// the holds last; once they end, each held object's changes run in order.
TEST(ObjectLinesTest, LaterChangesOfParkedObjectsTakeNoRoom) {
  std::atomic<bool> released{false};
  Record record;
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 2, .capacity = 8, .per_object = 4},
      [&](Notification& n, ObjectLines::Done d) {
        if (n.uuid.rfind("held-", 0) == 0 && n.version == 1 && !released) {
          ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + 5ms);
          return;
        }
        record.Add(n);
        d();
      },
      nullptr);
  constexpr int kHeld = 20;
  constexpr int kFree = 30;
  std::atomic<int> submitted{0};
  std::jthread delivery([&] {
    for (int i = 0; i < kHeld; ++i) {
      const std::string uuid = "held-" + std::to_string(i);
      ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 1), [&] { ++done; }));
      ++submitted;
    }
    ASSERT_TRUE(WaitFor([&] { return lines.Parked() == static_cast<size_t>(kHeld); }));
    for (int i = 0; i < kHeld; ++i) {
      const std::string uuid = "held-" + std::to_string(i);
      ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 2), [&] { ++done; }));
      ++submitted;
    }
    for (int i = 0; i < kFree; ++i) {
      const std::string uuid = "free-" + std::to_string(i);
      ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 1), [&] { ++done; }));
      ++submitted;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return submitted.load() == 2 * kHeld + kFree; }))
      << "the delivery waited for room behind " << lines.BehindParked() << " held objects' later changes";
  EXPECT_TRUE(WaitFor([&] { return done.load() == kFree; }));
  EXPECT_EQ(lines.BehindParked(), static_cast<size_t>(kHeld));
  // Each runs again every 5 ms, so a single look may fall in a run: waited
  // for as all parked.
  EXPECT_TRUE(WaitFor([&] { return lines.Parked() == static_cast<size_t>(kHeld); })) << lines.Parked() << " parked";
  EXPECT_EQ(record.Count("held-"), 0u);
  released = true;  // lets the delivery end too, when it waits
  EXPECT_TRUE(WaitFor([&] { return done.load() == 2 * kHeld + kFree; }));
  for (int i = 0; i < kHeld; ++i) {
    const std::string uuid = "held-" + std::to_string(i);
    EXPECT_EQ(record.Of(uuid), (std::vector<std::string>{uuid + ":1", uuid + ":2"}));
  }
  EXPECT_EQ(lines.BehindParked(), 0u);
  EXPECT_EQ(lines.Waiting(), 0u);
}

// A parked notification keeps no table turn: while it waits for its time,
// other tables are served, and so are its own table's other objects. Once
// its time comes it takes a turn again as any notification arriving then
// would: it never runs beside another table's.
TEST(ObjectLinesTest, AParkedNotificationKeepsNoTableTurn) {
  Gates gates;
  Record record;
  std::atomic<bool> released{false};
  std::atomic<int> done{0};
  std::atomic<int> hosts_running{0};
  std::atomic<int> tries_beside_a_host{0};
  std::atomic<int> tries{0};
  ObjectLines lines(
      "test-pool", {.workers = 4, .capacity = 64, .per_object = 4, .table_turns = true},
      [&](Notification& n, ObjectLines::Done d) {
        if (n.uuid == "vm-held" && !released) {
          ++tries;
          if (hosts_running.load() > 0) ++tries_beside_a_host;
          ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + 2ms);
          return;
        }
        if (n.table == "vimgrhost") ++hosts_running;
        gates.Pass(n.uuid);
        record.Add(n);
        if (n.table == "vimgrhost") --hosts_running;
        d();
      },
      nullptr);
  ASSERT_TRUE(lines.Submit("vimgrvm-vm-held", Update("vimgrvm", "vm-held", 1), [&] { ++done; }));
  ASSERT_TRUE(WaitFor([&] { return tries.load() >= 1; }));
  ASSERT_TRUE(lines.Submit("vimgrvm-vm-held", Update("vimgrvm", "vm-held", 2), [&] { ++done; }));
  // A host that runs long keeps its table's turn meanwhile, as any running
  // notification does.
  gates.Shut("host-0");
  for (int i = 0; i < 20; ++i) {
    const std::string uuid = "host-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit("vimgrhost-" + uuid, Update("vimgrhost", uuid, 1), [&] { ++done; }));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string uuid = "vcenter-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit("vimgrvcenter-" + uuid, Update("vimgrvcenter", uuid, 1), [&] { ++done; }));
  }
  EXPECT_TRUE(WaitFor([&] { return record.Count("host-") == 19; })) << record.Size() << " ran while a VM is parked";
  gates.Open("host-0");
  EXPECT_TRUE(WaitFor([&] { return record.Count("vcenter-") == 5; }));
  // Its tries go on once the others' turns are over.
  const int before = tries.load();
  EXPECT_TRUE(WaitFor([&] { return tries.load() > before + 3; })) << "the parked VM no longer tries";
  EXPECT_EQ(tries_beside_a_host.load(), 0) << "a parked one ran in another table's turn";
  EXPECT_TRUE(record.Of("vm-held").empty());
  released = true;
  EXPECT_TRUE(WaitFor([&] { return done.load() == 27; }));
  EXPECT_EQ(record.Of("vm-held"), (std::vector<std::string>{"vm-held:1", "vm-held:2"}));
  EXPECT_TRUE(WaitFor([&] { return lines.Turns().empty(); }));
}

// Parked notifications whose pauses grew long: once one of their table's
// is written (what held its row let go), the others of that table run at
// once instead of waiting out their pauses; another table's stay parked.
TEST(ObjectLinesTest, AParkedOneWrittenBringsItsTablesOthersForward) {
  std::atomic<bool> released{false};
  Record record;
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 2, .capacity = 64, .per_object = 4, .bring_forward_every = 10s},
      [&](Notification& n, ObjectLines::Done d) {
        if (!released || n.table == "pool") {
          // The first one tries again soon, the others in an hour.
          const auto pause = n.uuid == "held-first" ? 5ms : std::chrono::milliseconds(std::chrono::hours(1));
          ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + pause);
          return;
        }
        record.Add(n);
        d();
      },
      nullptr);
  for (int i = 0; i < 5; ++i) {
    const std::string uuid = "held-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit(uuid, Update("serviceengine", uuid, 1), [&] { ++done; }));
  }
  ASSERT_TRUE(lines.Submit("other-table", Update("pool", "other-table", 1), [&] { ++done; }));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 6u; }));
  ASSERT_TRUE(lines.Submit("held-first", Update("serviceengine", "held-first", 1), [&] { ++done; }));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 7u; }));
  released = true;
  EXPECT_TRUE(WaitFor([&] { return done.load() == 6; })) << done.load() << " written";
  EXPECT_EQ(record.Count("held-"), 6u);
  EXPECT_EQ(lines.Parked(), 1u);  // the other table's
  EXPECT_TRUE(record.Of("other-table").empty());
  // It parks again for ever: the close runs it once more, at once.
  std::jthread closing([&] { lines.Close(); });
}

// A parked notification whose object's later ones take its place keeps
// the earliest state it stood for as a step: a run that asks for it gets
// the step run first, as the line's parked one, and then itself again
// with what it kept; the step is never merged away by the notification
// behind it. Without the ask, the step is dropped unrun.
TEST(ObjectLinesTest, AStateTakenOverIsKeptAsAStepThatRunsFirstWhenAsked) {
  for (const bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "the step asked for" : "the step not asked for");
    std::atomic<bool> released{false};
    std::atomic<int> done{0};
    std::mutex mu;
    std::vector<std::string> ran;  // "version", "step:version" for a step
    ObjectLines lines(
        "test-pool", {.workers = 2, .capacity = 64, .per_object = 4},
        [&](Notification& n, ObjectLines::Done d) {
          if (!released) {
            ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + 5ms);
            return;
          }
          std::any* state = ObjectLines::CurrentState();
          if (ask && ObjectLines::CurrentHasStep()) {
            *state = std::string("kept");
            ObjectLines::StepFirst(std::move(d));
            return;
          }
          {
            std::lock_guard l(mu);
            ran.push_back((ObjectLines::CurrentIsStep() ? "step:" : "") + std::to_string(n.version) +
                          (state->has_value() ? "+" + std::any_cast<std::string>(*state) : ""));
          }
          d();
        },
        &Writer::Supersedes);
    ASSERT_TRUE(lines.Submit("obj", Update("cloudproperties", "obj", 1), [&] { ++done; }));
    ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 1u; }));
    ASSERT_TRUE(lines.Submit("obj", Update("cloudproperties", "obj", 2), [&] { ++done; }));
    ASSERT_TRUE(lines.Submit("obj", Update("cloudproperties", "obj", 3), [&] { ++done; }));
    released = true;
    ASSERT_TRUE(WaitFor([&] { return done.load() == 3 && lines.Parked() == 0u && lines.Waiting() == 0u; }))
        << done.load() << " done";
    std::lock_guard l(mu);
    if (ask) {
      EXPECT_EQ(ran, (std::vector<std::string>{"step:1", "3+kept"}));
    } else {
      EXPECT_EQ(ran, (std::vector<std::string>{"3"}));
    }
  }
}

// Wake makes a parked notification due at once, whatever time it named;
// one that runs when woken is due at once if it parks.
TEST(ObjectLinesTest, AWokenParkedNotificationRunsAtOnce) {
  std::atomic<int> runs{0};
  std::atomic<bool> waking{false}, woken{false};
  ObjectLines lines(
      "test-pool", {.workers = 2, .capacity = 64, .per_object = 4},
      [&](Notification&, ObjectLines::Done d) {
        const int run = ++runs;
        if (run == 2) {
          // Woken while it runs.
          waking = true;
          while (!woken) std::this_thread::yield();
        }
        if (run < 3) {
          ObjectLines::Park(std::move(d), std::chrono::steady_clock::now() + std::chrono::hours(1));
          return;
        }
        d();
      },
      nullptr);
  std::atomic<int> done{0};
  ASSERT_TRUE(lines.Submit("obj", Update("cloudproperties", "obj", 1), [&] { ++done; }));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 1u; }));
  lines.Wake("obj");
  ASSERT_TRUE(WaitFor([&] { return waking.load(); })) << "not run again when woken";
  lines.Wake("obj");
  woken = true;
  EXPECT_TRUE(WaitFor([&] { return done.load() == 1; })) << runs.load() << " runs";
  lines.Wake("none");  // nothing to wake
}

// However many parked notifications come due, at most `again_workers` of
// them run at once (a run of one may wait long, as a held row's try
// does): the other objects keep the other workers.
TEST(ObjectLinesTest, ParkedNotificationsTakeAtMostTheirShareOfWorkers) {
  Gates gates;
  gates.Shut("slow");
  std::atomic<int> parked_running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 4, .capacity = 64, .per_object = 4, .again_workers = 1},
      [&](Notification& n, ObjectLines::Done d) {
        if (n.uuid.rfind("held-", 0) == 0) {
          std::any* state = ObjectLines::CurrentState();
          if (state->has_value()) {
            // A run again: it waits, as a try on a held row would.
            most = std::max(most.load(), ++parked_running);
            gates.Pass("slow");
            --parked_running;
          }
          *state = true;
          ObjectLines::Park(std::move(d), std::chrono::steady_clock::now());
          return;
        }
        d();
      },
      nullptr);
  for (int i = 0; i < 8; ++i) {
    const std::string uuid = "held-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 1), [] {}));
  }
  ASSERT_TRUE(WaitFor([&] { return parked_running.load() == 1 && lines.Parked() == 7u; }));
  for (int i = 0; i < 40; ++i) {
    const std::string uuid = "free-" + std::to_string(i);
    ASSERT_TRUE(lines.Submit(uuid, Update("cloudproperties", uuid, 1), [&] { ++done; }));
  }
  EXPECT_TRUE(WaitFor([&] { return done.load() == 40; }));
  EXPECT_EQ(most.load(), 1);
  gates.Open("slow");
  // Each parks again for ever: the close runs them once more, at once.
  std::jthread closing([&] { lines.Close(); });
}

// A parked notification taken by another line's run: merged first with
// its object's waiting ones that it stands for, then held as if it ran
// (taken once, its object's later ones waiting, a Wake kept for it) until
// it is given back, and then run as a parked one is. One whose time had
// come while every worker for parked ones was busy leaves its table's turn
// while taken and takes it again once given back. What runs, waits or is
// a step is not taken.
TEST(ObjectLinesTest, AParkedNotificationTakenByAnotherRunWaitsUntilItIsGivenBack) {
  using Clock = std::chrono::steady_clock;
  Gates gates;
  Record record;
  std::atomic<bool> hold{true};
  std::atomic<int> done{0};
  ObjectLines lines(
      "test-pool", {.workers = 2, .capacity = 64, .per_object = 4, .table_turns = true, .again_workers = 1},
      [&](Notification& n, ObjectLines::Done d) {
        gates.Pass(n.uuid);
        if (n.uuid != "free" && hold) {
          ObjectLines::Park(std::move(d), Clock::now() + (n.uuid == "due" ? 1ms : std::chrono::hours(1)));
          return;
        }
        record.Add(n);
        d();
      },
      &Writer::Supersedes);
  auto submit = [&](const std::string& uuid, int64_t version) {
    return lines.Submit("cloudproperties-" + uuid, Update("cloudproperties", uuid, version), [&] { ++done; });
  };
  ASSERT_TRUE(submit("held", 1));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 1u; }));
  EXPECT_FALSE(lines.TakeParked("cloudproperties-none").has_value());
  ASSERT_TRUE(submit("held", 2));
  ASSERT_TRUE(submit("held", 3));
  std::optional<ObjectLines::Taken> taken = lines.TakeParked("cloudproperties-held");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->n->version, 3);
  EXPECT_EQ(done.load(), 2) << "the ones it stands for are not finished";
  EXPECT_EQ(lines.Parked(), 0u);
  EXPECT_FALSE(lines.TakeParked("cloudproperties-held").has_value()) << "taken twice";
  lines.Wake("cloudproperties-held");
  ASSERT_TRUE(submit("held", 4));
  ASSERT_TRUE(submit("free", 1));
  EXPECT_TRUE(WaitFor([&] { return record.Of("free").size() == 1; }));
  EXPECT_TRUE(record.Of("held").empty());
  EXPECT_EQ(lines.Waiting(), 1u);  // held:4, behind it
  hold = false;
  // Given back until much later, but woken while taken: due at once.
  lines.GiveBack("cloudproperties-held", Clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(WaitFor([&] { return done.load() == 5; })) << done.load();
  EXPECT_EQ(record.Of("held"), (std::vector<std::string>{"held:4"}));

  // The one worker for parked ones held by "busy": "due" comes due and waits
  // for it, keeping its table's turn; taken, and given back.
  hold = true;
  ASSERT_TRUE(submit("busy", 1));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 1u; }));
  gates.Shut("busy");
  absl::Cleanup open = [&] { gates.Open("busy"); };
  lines.Wake("cloudproperties-busy");  // runs again, and blocks at its gate
  ASSERT_TRUE(submit("due", 1));
  ASSERT_TRUE(WaitFor([&] { return lines.Parked() == 1u && lines.Turns().size() == 1u; }));
  std::this_thread::sleep_for(20ms);  // "due"'s time comes
  taken = lines.TakeParked("cloudproperties-due");
  ASSERT_TRUE(taken.has_value());
  hold = false;
  lines.GiveBack("cloudproperties-due", Clock::now());
  gates.Open("busy");
  EXPECT_TRUE(WaitFor([&] { return record.Of("due").size() == 1 && record.Of("busy").size() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return lines.Turns().empty() && lines.Parked() == 0u && lines.Waiting() == 0u; }));
}

TEST(ObjectLinesTest, CloseRunsWhatWaitsAndRefusesWhatComesLater) {
  Fixture f({.workers = 1, .capacity = 8, .per_object = 4, .table_turns = true});
  f.gates.Shut("a");
  ASSERT_TRUE(f.Submit("vimgrvm-a", Update("vimgrvm", "a", 1)));
  ASSERT_TRUE(f.Submit("vimgrhost-b", Update("vimgrhost", "b", 1)));
  std::jthread closing([&] { f.lines.Close(); });
  std::this_thread::sleep_for(50ms);  // gives Close the chance to return early (it must not)
  f.gates.Open("a");
  closing.join();
  EXPECT_EQ(f.done.load(), 2);
  EXPECT_FALSE(f.Submit("vimgrvm-c", Update("vimgrvm", "c", 1)));
  EXPECT_EQ(f.done.load(), 2);
}

}  // namespace
}  // namespace kuv::runnotif_test
