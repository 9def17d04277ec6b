// kuv-worker in the runnotifications role stopped plainly (SIGTERM) while
// it holds changes it cannot write yet (an operator's session holds their
// rows), and a successor under its uuid: the successor meets every object's
// changes in the order the stopped writer took them, and writes each
// object's state as the datastore shows it. No writer of this test process
// writes beside the workers, and each round's workers end with it.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/frozen.h"
#include "tests/support/process_watch.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class StopOrder : public Stack {
 protected:
  // The stack, its database and the announcing side, without the stack's
  // own writer: only the worker processes write.
  static void SetUpTestSuite() {
    if (stack_ != nullptr) return;
    std::shared_ptr<const infra::DatastoreCommon> common;
    ASSERT_NO_FATAL_FAILURE(StartStores("stoporder", &common));
  }
  void SetUp() override {
    // A suite run before this one in the same process left its own writer
    // on these tables, which would write beside the workers.
    if (writer_ != nullptr) GTEST_SKIP() << "needs a process with no writer of its own (ctest runs each test alone)";
    ASSERT_NE(source_, nullptr) << "the stack did not start";
  }
  void TearDown() override {
    held_.reset();
    for (pid_t p : pids_) testing::KillAndReap(p);
  }

  // Starts a writer under `uuid`, logging to `log`, and waits for its main
  // loop; -1 (and a test failure) when it does not get there.
  pid_t StartWriter(const std::string& uuid, const std::string& log, const std::vector<std::string>& args = {}) {
    std::vector<std::string> env = stack_->Env();
    env.push_back("KUV_PORT_DB=" + std::to_string(pg_->port()));
    env.push_back("KUV_PORT_DB_CACHE=" + std::to_string(refcache_->port()));
    const pid_t pid = testing::SpawnWorker(KUV_WORKER_BIN, uuid, "runnotifications", env, log, args);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    pids_.push_back(pid);
    EXPECT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
    return pid;
  }
  // Stops the writer with SIGTERM; whether it ended with status 0.
  bool StopPlainly(pid_t pid) {
    ::kill(pid, SIGTERM);
    const int status = testing::ExitStatusWithin(pid, 30s);
    std::erase(pids_, pid);
    return status == 0;
  }

  // The writer's queues: its group's and the vCenter manager group's.
  static std::vector<std::string> Queues(const std::string& uuid) {
    return {"notify-kuv-worker:runnotifications-" + uuid, "notify-kuv-worker:runnotifications-vimgr-" + uuid};
  }
  // Tasks of the writer's queues waiting, and taken and not acknowledged.
  static int64_t WaitingTasks(const std::string& uuid) {
    int64_t n = 0;
    for (const std::string& q : Queues(uuid)) n += Redis(stack_->store(), {"LLEN", "q:" + q}) / 3;
    return n;
  }
  static int64_t TakenTasks(const std::string& uuid) {
    int64_t n = 0;
    for (const std::string& q : Queues(uuid)) n += InFlight(stack_->store(), q);
    return n;
  }
  static bool Drained(const std::string& uuid) { return WaitingTasks(uuid) == 0 && TakenTasks(uuid) == 0; }

  // An operator's session holding the rows of these objects (a transaction
  // of its own, until Release).
  void HoldRows(const std::vector<std::pair<std::string, std::string>>& model_and_prefix) {
    db_ = infra::GetDb();
    ASSERT_NE(db_, nullptr);
    auto txn = db_->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    held_.emplace(std::move(*txn));
    for (const auto& [model, prefix] : model_and_prefix) {
      auto rows = held_->Query("SELECT uuid FROM " + Table(model) + " WHERE uuid LIKE $1 FOR UPDATE", {prefix + "%"});
      ASSERT_TRUE(rows.ok()) << rows.status();
    }
  }
  void Release() { held_.reset(); }

  // Lines of a writer's log that give up a change of these objects.
  static int GivenUp(const std::string& log, const std::string& prefix) {
    int n = 0;
    for (const absl::string_view line : absl::StrSplit(ReadText(log), '\n')) {
      if (absl::StrContains(line, prefix) && absl::StrContains(line, " given up: ")) ++n;
    }
    return n;
  }

  static CloudProperties Properties(const std::string& uuid, int types) {
    CloudProperties cp;
    cp.set_uuid(uuid);
    for (int i = 0; i < types; ++i) cp.add_cc_vtypes(i == 0 ? CLOUD_NONE : CLOUD_VCENTER);
    return cp;
  }
  // What the row of each kind holds: -1 for no row.
  static int StoredTypes(const std::string& uuid) {
    auto m = StoredMessage<CloudProperties>("CloudProperties", uuid);
    return m ? m->cc_vtypes_size() : -1;
  }
  static std::string StoredVmName(const std::string& uuid) {
    auto m = StoredMessage<VIMgrVMRuntime>("VIMgrVMRuntime", uuid);
    return m ? m->name() : "";
  }

  std::shared_ptr<infra::Db> db_;  // outlives its transaction, whose locks it keeps
  std::optional<infra::DbTransaction> held_;
  std::vector<pid_t> pids_;
};

// 20 cloud properties and 20 vCenter VMs, stored, then each changed twice
// while an operator's session holds their rows: deleted and created again
// under its uuid with new content, or changed and then deleted. The writer
// takes every change and is stopped plainly before it can write any (also
// with the store of its queues stopped through the stop, so that what it
// holds stays in its run's record); its successor, once the rows are free,
// leaves each object as the datastore holds it: every object made again
// has its row with its new content, and no object deleted last keeps a
// row.
TEST_F(StopOrder, AnObjectDeletedAndMadeAgainKeepsItsRowAcrossAPlainStop) {
  struct Form {
    const char* name;
    bool made_again;  // deleted then created again; else changed then deleted
    bool stalled;     // the store of the writer's queues stopped (SIGSTOP) through the stop
  };
  constexpr int kObjects = 20;
  int round = 0;
  for (const Form& form : {Form{"deleted and made again", true, false},
                           Form{"changed and then deleted", false, false},
                           Form{"deleted and made again, the store stalled through the stop", true, true}}) {
    SCOPED_TRACE(form.name);
    const std::string tag = "so-" + std::to_string(round++);
    const std::string uuid = "runnotif-" + tag;
    const std::string cp_prefix = "cloudproperties-" + tag + "-", vm_prefix = "vimgrvmruntime-" + tag + "-";
    const auto cp = [&](int i) { return cp_prefix + std::to_string(i); };
    const auto vm = [&](int i) { return vm_prefix + std::to_string(i); };
    const std::string log = (stack_->root() / (tag + ".log")).string();
    const pid_t first = StartWriter(uuid, log, {"--stop_grace_secs=1"});
    ASSERT_GT(first, 0);
    // Stored and written first, as they were before.
    for (int i = 0; i < kObjects; ++i) {
      CloudProperties p = Properties(cp(i), 1);
      ASSERT_TRUE(source_->Announce("cloudproperties", cp(i), &p, nullptr, true).ok());
      VIMgrVMRuntime rt = VimgrObject<VIMgrVMRuntime>(vm(i), "vm-before");
      ASSERT_TRUE(source_->Announce("vimgrvm", vm(i), nullptr, &rt, true).ok());
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int i = 0; i < kObjects; ++i) {
            if (StoredTypes(cp(i)) != 1 || StoredVmName(vm(i)) != "vm-before") return false;
          }
          return Drained(uuid);
        },
        60s))
        << ReadText(log);

    ASSERT_NO_FATAL_FAILURE(HoldRows({{"CloudProperties", cp_prefix}, {"VIMgrVMRuntime", vm_prefix}}));
    for (int i = 0; i < kObjects; ++i) {
      CloudProperties p = Properties(cp(i), 2);
      VIMgrVMRuntime rt = VimgrObject<VIMgrVMRuntime>(vm(i), "vm-after");
      if (form.made_again) {
        ASSERT_TRUE(source_->AnnounceDelete("cloudproperties", cp(i), "CloudProperties", "").ok());
        ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", vm(i), "", "VIMgrVMRuntime").ok());
        ASSERT_TRUE(source_->Announce("cloudproperties", cp(i), &p, nullptr, true).ok());
        ASSERT_TRUE(source_->Announce("vimgrvm", vm(i), nullptr, &rt, true).ok());
      } else {
        ASSERT_TRUE(source_->Announce("cloudproperties", cp(i), &p, nullptr).ok());
        ASSERT_TRUE(source_->Announce("vimgrvm", vm(i), nullptr, &rt).ok());
        ASSERT_TRUE(source_->AnnounceDelete("cloudproperties", cp(i), "CloudProperties", "").ok());
        ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", vm(i), "", "VIMgrVMRuntime").ok());
      }
    }
    // The writer took all of them, and wrote none (a change of an object
    // that an earlier change, read after it, handed over already is
    // acknowledged: one of each object's two at least is held).
    ASSERT_TRUE(WaitFor([&] { return WaitingTasks(uuid) == 0 && TakenTasks(uuid) >= 2 * kObjects; }, 30s))
        << WaitingTasks(uuid) << " waiting, " << TakenTasks(uuid) << " taken\n"
        << ReadText(log);
    if (form.stalled) {
      ASSERT_TRUE(testing::Freeze(stack_->store().pid()));
      const bool stopped = StopPlainly(first);
      testing::Resume(stack_->store().pid());
      ASSERT_TRUE(stopped) << ReadText(log);
      // What did not go back (a put-back the store ran once it went on
      // did) stays in the run's record, for its successor.
      EXPECT_GT(TakenTasks(uuid) + WaitingTasks(uuid), 0);
    } else {
      ASSERT_TRUE(StopPlainly(first)) << ReadText(log);
      EXPECT_EQ(TakenTasks(uuid), 0);
      EXPECT_GE(WaitingTasks(uuid), 2 * kObjects);
    }
    Release();

    const std::string next_log = (stack_->root() / (tag + "-next.log")).string();
    const pid_t next = StartWriter(uuid, next_log);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(WaitFor([&] { return Drained(uuid); }, 60s)) << ReadText(next_log);
    // The next round's changes reach that round's writers alone.
    EXPECT_TRUE(StopPlainly(next)) << ReadText(next_log);
    int wrong = 0;
    for (int i = 0; i < kObjects; ++i) {
      const int types = StoredTypes(cp(i));
      const std::string name = StoredVmName(vm(i));
      if (form.made_again) {
        wrong += types == 2 ? 0 : 1;
        wrong += name == "vm-after" ? 0 : 1;
        EXPECT_EQ(types, 2) << cp(i) << ": -1 is no row";
        EXPECT_EQ(name, "vm-after") << vm(i) << ": \"\" is no row";
      } else {
        wrong += types == -1 ? 0 : 1;
        wrong += name.empty() ? 0 : 1;
        EXPECT_EQ(types, -1) << cp(i) << " left";
        EXPECT_EQ(name, "") << vm(i) << " left";
      }
    }
    RecordProperty(absl::StrCat(form.made_again ? "rows_missing" : "rows_left", form.stalled ? "_stalled" : ""), wrong);
    EXPECT_EQ(wrong, 0) << (form.made_again ? "rows missing" : "rows left");
    EXPECT_EQ(GivenUp(next_log, tag), 0) << ReadText(next_log);
  }
}

// Chains of renames under a unique index of a DBA's, made in the user's
// order while an operator's session holds the rows: B gives its name up
// (b to b2), 400 other objects' changes come, then A takes B's name (a to
// b). The writer takes every change and is stopped plainly; its successor
// meets each B before its A, and writes every change: no head of a chain
// is given up.
TEST_F(StopOrder, AChainOfRenamesWaitingAtAPlainStopIsWrittenWhole) {
  constexpr int kChains = 20, kOthers = 400;
  const std::string tag = "chain";
  const std::string uuid = "runnotif-so-" + tag;
  const std::string prefix = "serviceengine-so-" + tag + "-";
  Sql("CREATE UNIQUE INDEX IF NOT EXISTS rn_so_se_name ON " + Table("ServiceEngine") +
      " (((json_data::jsonb)->>'name')) WHERE uuid LIKE 'serviceengine-so-%'");
  const auto se = [&](const std::string& which, int i) { return prefix + which + "-" + std::to_string(i); };
  const auto announce = [&](const std::string& id, const std::string& name, bool created) {
    ServiceEngine m;
    m.set_uuid(id);
    m.set_name(name);
    return source_->Announce("serviceengine", id, &m, nullptr, created);
  };
  const auto name_of = [](const std::string& id) {
    auto m = StoredMessage<ServiceEngine>("ServiceEngine", id);
    return m ? m->name() : std::string();
  };
  const std::string log = (stack_->root() / (tag + ".log")).string();
  const pid_t first = StartWriter(uuid, log, {"--stop_grace_secs=1"});
  ASSERT_GT(first, 0);
  for (int i = 0; i < kChains; ++i) {
    ASSERT_TRUE(announce(se("a", i), se("a", i) + "-name", true).ok());
    ASSERT_TRUE(announce(se("b", i), se("b", i) + "-name", true).ok());
  }
  for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(announce(se("o", i), se("o", i) + "-name", true).ok());
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kChains; ++i) {
          if (name_of(se("a", i)).empty() || name_of(se("b", i)).empty()) return false;
        }
        return name_of(se("o", kOthers - 1)) == se("o", kOthers - 1) + "-name" && Drained(uuid);
      },
      60s))
      << ReadText(log);

  ASSERT_NO_FATAL_FAILURE(HoldRows({{"ServiceEngine", prefix}}));
  for (int i = 0; i < kChains; ++i) ASSERT_TRUE(announce(se("b", i), se("b", i) + "-new", false).ok());
  for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(announce(se("o", i), se("o", i) + "-new", false).ok());
  for (int i = 0; i < kChains; ++i) ASSERT_TRUE(announce(se("a", i), se("b", i) + "-name", false).ok());
  ASSERT_TRUE(WaitFor([&] { return WaitingTasks(uuid) == 0 && TakenTasks(uuid) == 2 * kChains + kOthers; }, 60s))
      << WaitingTasks(uuid) << " waiting, " << TakenTasks(uuid) << " taken\n"
      << ReadText(log);
  ASSERT_TRUE(StopPlainly(first)) << ReadText(log);
  Release();

  const std::string next_log = (stack_->root() / (tag + "-next.log")).string();
  ASSERT_GT(StartWriter(uuid, next_log), 0);
  ASSERT_TRUE(WaitFor([&] { return Drained(uuid); }, 90s)) << ReadText(next_log);
  int heads_given_up = 0;
  for (int i = 0; i < kChains; ++i) {
    if (name_of(se("a", i)) != se("b", i) + "-name") ++heads_given_up;
    EXPECT_EQ(name_of(se("b", i)), se("b", i) + "-new");
  }
  RecordProperty("heads_given_up", heads_given_up);
  EXPECT_EQ(heads_given_up, 0);
  EXPECT_EQ(GivenUp(next_log, prefix), 0) << ReadText(next_log);
  Sql("DROP INDEX IF EXISTS rn_so_se_name");
}

}  // namespace
}  // namespace kuv::runnotif_test
