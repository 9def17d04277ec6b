// Changes a writer of the test's own keeps when a step fails without
// refusing the change's own content, on the running stack and its real
// PostgreSQL: a table without its unique uuid index (dropped and built
// again, or restored by sections with pg_restore, which builds indexes
// last); a row the change names that is not stored yet (a cloud stored
// after its hosts, a DBA's foreign-key trigger on VMs whose hosts come
// later, a parent that never comes); a vCenter network whose runtime's
// write or read meets a lock or a refusal that passes, made again with
// everything its first try would have made; and changes meeting a unique
// value of a DBA's index that another object's row holds, which wait for
// that object's change in the user's order (a chain, a swap through a spare
// name, keys of every form) unless the waits come back to them.

#include <gmock/gmock.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "cloud_properties.pb.h"
#include "models/table_sql.h"
#include "network.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/process.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

namespace fs = std::filesystem;
using testing::WaitFor;

class KeptChanges : public OwnWriter {
 protected:
  void SetUp() override {
    OwnWriter::SetUp();
    Use({.workers = 4, .wait_report_every = std::chrono::seconds(1)});
    // The stack delivers to this writer (an earlier test may have restarted
    // a store under it).
    const std::string probe = "serviceengine-kept-ready-" + Run();
    ASSERT_TRUE(WaitFor(
        [&] {
          ServiceEngine m = Se(probe, "ready");
          return source_->Announce("serviceengine", probe, &m, nullptr, true).ok() &&
                 WaitFor([&] { return SeName(probe) == "ready"; }, 1s);
        },
        60s))
        << "the stack delivers no notification";
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  }

  // The lines at ERROR that give a change of these objects up.
  static int GivenUp(const testing::LogCapture& log, const std::string& prefix) {
    int n = 0;
    for (const auto& l : log.Lines()) {
      if (l.severity == google::GLOG_ERROR && absl::StrContains(l.text, " given up: ") &&
          absl::StrContains(l.text, prefix)) {
        ++n;
      }
      if (l.severity == google::GLOG_ERROR && absl::StrContains(l.text, "notifications not written (") &&
          absl::StrContains(l.text, prefix)) {
        ++n;
      }
    }
    return n;
  }
  // A WARNING line holding each of the texts.
  static bool Warned(const testing::LogCapture& log, const std::vector<std::string>& texts) {
    for (const auto& l : log.Lines()) {
      if (l.severity != google::WARNING) continue;
      bool all = true;
      for (const auto& t : texts) all = all && absl::StrContains(l.text, t);
      if (all) return true;
    }
    return false;
  }
  static int Rows(const std::string& model, const std::string& prefix) {
    return std::stoi(
        Scalar("SELECT count(*) FROM " + Table(model) + " WHERE uuid LIKE $1", {prefix + "%"}).value_or("-1"));
  }
  static std::string StoredName(const std::string& model, const std::string& uuid) {
    return Scalar("SELECT json_data::jsonb->>'name' FROM " + Table(model) + " WHERE uuid = $1", {uuid}).value_or("");
  }
  // Runs a tool of the database server's on the test's database.
  static void PgTool(const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv = {pg_->bin_dir() + "/" + tool, "-h",      pg_->host(), "-p",
                                     std::to_string(pg_->port()), "-U", pg_->user()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessResult r = testing::RunProcess(argv);
    ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
  }
};

// Creates of vCenter hosts while their table has no unique index on uuid:
// each create is refused with the index named (a create cannot find its
// row without it), kept with a line that says so and what to apply, and
// written, once each, when the index is back. Whether the index was
// dropped and built again, or the table restored by sections (the rows and
// then, last, its indexes, as a restore does).
TEST_F(KeptChanges, ACreateWithoutTheUniqueIndexIsKeptUntilTheIndexIsBack) {
  const std::string table = Table("VIMgrHostRuntime");
  const std::string index = models::UniqueUuidIndex(table);
  struct Form {
    const char* name;
    bool restore;
  };
  for (const Form& form : {Form{"the index dropped and built again", false},
                           Form{"the table restored by sections", true}}) {
    SCOPED_TRACE(form.name);
    constexpr int kHosts = 20;
    const std::string prefix = std::string("vimgrhostruntime-noindex-") + (form.restore ? "r-" : "d-") + Run() + "-";
    const fs::path dump = fs::path(pg_->dir()) / ("hosts-" + Run() + ".dump");
    testing::LogCapture log;
    absl::Cleanup remake = [] { Sql(models::AllModelTablesSql()); };
    if (form.restore) {
      ASSERT_NO_FATAL_FAILURE(PgTool("pg_dump", {"-Fc", "-t", table, "-f", dump.string(), pg_->database()}));
      ASSERT_NO_FATAL_FAILURE(
          PgTool("pg_restore", {"--clean", "--if-exists", "--section=pre-data", "-d", pg_->database(), dump.string()}));
      ASSERT_NO_FATAL_FAILURE(PgTool("pg_restore", {"--section=data", "-d", pg_->database(), dump.string()}));
    } else {
      Sql("DROP INDEX " + index);
    }
    for (int i = 0; i < kHosts; ++i) {
      auto host = VimgrObject<VIMgrHostRuntime>(prefix + std::to_string(i), "host");
      ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
    }
    // Kept, all of them, told with the index and what to do.
    EXPECT_TRUE(WaitFor(
        [&] {
          return Warned(log, {std::to_string(kHosts) + " notifications for now", "has no unique index " + index,
                              "apply the tables again"});
        },
        30s))
        << "no line tells of the kept creates";
    EXPECT_EQ(Rows("VIMgrHostRuntime", prefix), 0);
    EXPECT_EQ(GivenUp(log, prefix), 0);
    if (form.restore) {
      ASSERT_NO_FATAL_FAILURE(PgTool("pg_restore", {"--section=post-data", "-d", pg_->database(), dump.string()}));
      std::move(remake).Cancel();
    } else {
      std::move(remake).Invoke();
    }
    EXPECT_TRUE(WaitFor([&] { return Rows("VIMgrHostRuntime", prefix) == kHosts; }, 30s))
        << Rows("VIMgrHostRuntime", prefix) << " of " << kHosts << " hosts written";
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(Scalar("SELECT count(DISTINCT uuid) FROM " + table + " WHERE uuid LIKE $1", {prefix + "%"}),
              std::to_string(kHosts));
    EXPECT_EQ(GivenUp(log, prefix), 0) << "a change given up";
  }
}

// Hosts whose cloud is stored only after their creates: each names a cloud
// no row carries yet; the changes wait for it, a line every period naming
// it and how many wait, and are written once it is stored, newest state
// each. A DBA's foreign-key trigger on the VMs (their host must be stored
// first), with the hosts announced after the VMs, keeps the VMs the same
// way.
TEST_F(KeptChanges, AChangeNamingARowNotStoredYetWaitsForIt) {
  constexpr int kObjects = 5;
  const std::string cloud = "cloud-late-" + Run();
  const std::string host_prefix = "vimgrhostruntime-late-" + Run() + "-";
  const std::string vm_prefix = "vimgrvmruntime-late-" + Run() + "-";
  Sql("CREATE OR REPLACE FUNCTION rn_vm_host() RETURNS trigger AS $$ BEGIN "
      "IF (NEW.json_data::jsonb)->>'host' IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
      Table("VIMgrHostRuntime") +
      " WHERE uuid = (NEW.json_data::jsonb)->>'host') THEN "
      "RAISE EXCEPTION 'host % is not stored', (NEW.json_data::jsonb)->>'host' USING ERRCODE = 'foreign_key_violation'; "
      "END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  Sql("CREATE TRIGGER rn_vm_host BEFORE INSERT ON " + Table("VIMgrVMRuntime") +
      " FOR EACH ROW EXECUTE FUNCTION rn_vm_host()");
  cleanup_.push_back("DROP TRIGGER IF EXISTS rn_vm_host ON " + Table("VIMgrVMRuntime"));
  testing::LogCapture log;
  for (int i = 0; i < kObjects; ++i) {
    for (const char* name : {"older", "newest"}) {
      auto host = VimgrObject<VIMgrHostRuntime>(host_prefix + std::to_string(i), name);
      host.set_cloud_uuid(cloud);
      ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
      auto vm = VimgrObject<VIMgrVMRuntime>(vm_prefix + std::to_string(i), name);
      vm.set_host("vimgrhostruntime-vmhost-" + Run() + "-" + std::to_string(i));
      ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm, true).ok());
    }
  }
  // Told with the objects missing and how many wait, once a period.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Warned(log, {std::to_string(2 * kObjects) + " notifications wait for objects they name",
                            "Cloud " + cloud});
      },
      30s))
      << "no line names the missing cloud";
  EXPECT_TRUE(WaitFor([&] { return Warned(log, {"host vimgrhostruntime-vmhost-" + Run()}); }, 30s))
      << "no line names a missing host";
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& l : log.Lines()) {
          if (l.severity == google::WARNING && absl::StrContains(l.text, "notifications wait for objects they name") &&
              !absl::StrContains(l.text, "for 0.0 s so far")) {
            return true;
          }
        }
        return false;
      },
      30s))
      << "the wait is not told again";
  EXPECT_EQ(Rows("VIMgrHostRuntime", host_prefix), 0);
  EXPECT_EQ(Rows("VIMgrVMRuntime", vm_prefix), 0);
  EXPECT_EQ(GivenUp(log, host_prefix) + GivenUp(log, vm_prefix), 0);

  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  for (int i = 0; i < kObjects; ++i) {
    auto host = VimgrObject<VIMgrHostRuntime>("vimgrhostruntime-vmhost-" + Run() + "-" + std::to_string(i), "h");
    ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
  }
  for (int i = 0; i < kObjects; ++i) {
    for (const std::string& u : {host_prefix + std::to_string(i), vm_prefix + std::to_string(i)}) {
      const std::string model = absl::StartsWith(u, "vimgrvm") ? "VIMgrVMRuntime" : "VIMgrHostRuntime";
      EXPECT_TRUE(WaitFor([&] { return StoredName(model, u) == "newest"; }, 30s)) << u << " holds "
                                                                                   << StoredName(model, u);
    }
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_INFO, "no notification waits for an object it names any more");
  }));
  EXPECT_EQ(GivenUp(log, host_prefix) + GivenUp(log, vm_prefix), 0) << "a change given up";
}

// A parent that never comes: however many changes of its children arrive,
// each child is held once, its newest change standing for it, the line names
// the parent and counts one wait per child, and nothing is given up; the
// children are written, newest state, once it comes after all.
TEST_F(KeptChanges, AParentThatNeverComesHoldsEachChildOnceWithItsNewestState) {
  constexpr int kChildren = 4;
  constexpr int kChanges = 30;
  const std::string cloud = "cloud-never-" + Run();
  const std::string prefix = "vimgrhostruntime-never-" + Run() + "-";
  testing::LogCapture log;
  for (int c = 0; c < kChanges; ++c) {
    for (int i = 0; i < kChildren; ++i) {
      auto host = VimgrObject<VIMgrHostRuntime>(prefix + std::to_string(i), "state-" + std::to_string(c));
      host.set_cloud_uuid(cloud);
      ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, c == 0).ok());
    }
  }
  // Every change taken (none waits in the queue), and once each child's
  // kept change was tried again, its newest change stands for it: one
  // held per child.
  auto queued = [] {
    int64_t n = 0;
    const std::string q = notif_->QueueName(controller::runnotifications::kVimgrGroup);
    for (testing::RedisServer* s : {&stack_->shard(), &stack_->store()}) n += Redis(*s, {"LLEN", "q:" + q});
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return queued() == 0 && local_->Held() == static_cast<size_t>(kChildren); }, 30s))
      << local_->Held() << " held, " << queued() << " queued";
  EXPECT_TRUE(WaitFor(
      [&] {
        return Warned(log, {std::to_string(kChildren) + " notifications wait for objects they name", "Cloud " + cloud});
      },
      30s));
  EXPECT_LE(local_->Held(), 2u * kChildren);
  EXPECT_EQ(Rows("VIMgrHostRuntime", prefix), 0);
  EXPECT_EQ(GivenUp(log, prefix), 0);

  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  for (int i = 0; i < kChildren; ++i) {
    const std::string u = prefix + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return StoredName("VIMgrHostRuntime", u) == "state-" + std::to_string(kChanges - 1); },
                        30s))
        << u << " holds " << StoredName("VIMgrHostRuntime", u);
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(GivenUp(log, prefix), 0);
}

// vCenter networks created while their runtimes' table is locked whole (a
// REINDEX, a VACUUM FULL), or while its inserts are refused for a moment:
// the change is made again later, and makes the runtime its first try did
// not, although the network it made then is stored by now.
TEST_F(KeptChanges, ANetworkMadeAgainMakesTheRuntimeItsFirstTryOwed) {
  const std::string cloud = "cloud-nwrt-" + Run();
  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  const std::string runtimes = Table("NetworkRuntime");
  enum class Form { kLocked, kRefused };
  struct Case {
    const char* name;
    Form form;
  };
  for (const Case& c : {Case{"the runtimes' table locked", Form::kLocked},
                        Case{"the runtimes' inserts refused for now", Form::kRefused}}) {
    SCOPED_TRACE(c.name);
    constexpr int kNetworks = 20;
    const std::string prefix = std::string("vimgrnwruntime-owed-") + (c.form == Form::kLocked ? "l-" : "r-") +
                               Run() + "-";
    testing::LogCapture log;
    std::optional<infra::DbTransaction> lock;
    absl::Cleanup unlock = [&] {
      if (lock.has_value()) lock->Rollback();
    };
    if (c.form == Form::kLocked) {
      auto txn = infra::GetDb()->Begin();
      ASSERT_TRUE(txn.ok());
      lock.emplace(*std::move(txn));
      ASSERT_TRUE(lock->Exec("LOCK TABLE " + runtimes + " IN ACCESS EXCLUSIVE MODE").ok());
    } else {
      // Each of the first inserts of these runtimes is refused once, as a
      // serialization failure is.
      Sql("CREATE TABLE IF NOT EXISTS rn_refused_once (uuid text PRIMARY KEY)");
      Sql("CREATE OR REPLACE FUNCTION rn_refuse_once() RETURNS trigger AS $$ BEGIN "
          "IF NEW.uuid LIKE '" + prefix + "%' AND NOT EXISTS (SELECT 1 FROM rn_refused_once WHERE uuid = NEW.uuid) "
          "THEN RAISE EXCEPTION 'could not serialize access' USING ERRCODE = 'serialization_failure'; "
          "END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      Sql("CREATE TRIGGER rn_refuse_once BEFORE INSERT ON " + runtimes +
          " FOR EACH ROW EXECUTE FUNCTION rn_refuse_once()");
      cleanup_.push_back("DROP TRIGGER IF EXISTS rn_refuse_once ON " + runtimes);
    }
    for (int i = 0; i < kNetworks; ++i) {
      auto rt = VimgrObject<VIMgrNWRuntime>(prefix + std::to_string(i), "nw-" + std::to_string(i));
      rt.set_dvs(false);
      rt.set_cloud_uuid(cloud);
      ASSERT_TRUE(source_->Announce("vimgrnw", rt.uuid(), nullptr, &rt, true).ok());
    }
    // The networks are made at the first try; their runtimes wait.
    EXPECT_TRUE(WaitFor([&] { return Rows("Network", prefix) == kNetworks; }, 30s)) << Rows("Network", prefix);
    if (c.form == Form::kLocked) {
      EXPECT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() >= kNetworks; }, 30s))
          << local_->WaitingOnHeldRows();
      lock->Rollback();
      lock.reset();
    } else {
      // Refused once each: the next try of each passes.
      EXPECT_TRUE(WaitFor([&] { return Warned(log, {"the database refused ", "could not serialize access"}); }, 30s));
      Sql("INSERT INTO rn_refused_once SELECT uuid FROM " + Table("Network") + " WHERE uuid LIKE '" + prefix + "%'");
    }
    EXPECT_TRUE(WaitFor([&] { return Rows("NetworkRuntime", prefix) == kNetworks; }, 30s))
        << Rows("NetworkRuntime", prefix) << " of " << kNetworks << " networks have a runtime";
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(Rows("NetworkRuntime", prefix), kNetworks);
    EXPECT_EQ(GivenUp(log, prefix), 0);
  }
}

// Service engines whose names a unique index of a DBA's keeps apart (only
// this test's, so that no other test's names meet it), and a transaction
// of the test's own that holds rows, so that a change can be made to wait
// parked while another one is applied.
class UniqueNames : public KeptChanges {
 protected:
  void SetUp() override {
    KeptChanges::SetUp();
    prefix_ = "serviceengine-uniq-" + Run() + "-";
    Sql("CREATE UNIQUE INDEX IF NOT EXISTS rn_se_name ON " + Table("ServiceEngine") +
        " (((json_data::jsonb)->>'name')) WHERE uuid LIKE 'serviceengine-uniq-%'");
    cleanup_.push_back("DROP INDEX IF EXISTS rn_se_name");
  }
  void TearDown() override {
    // What a failed test still holds goes first: the clean-up needs it.
    held_.reset();
    if (!pg_->running()) {
      std::string err;
      EXPECT_TRUE(pg_->Restart(&err)) << err;
    }
    KeptChanges::TearDown();
  }
  std::string Uuid(const std::string& which) const { return prefix_ + which; }
  // The object as a line giving its change up names it.
  std::string Named(const std::string& which) const { return "serviceengine - " + Uuid(which) + " given up"; }
  // Stores the objects under their names, each written before the next.
  void Create(const std::vector<std::pair<std::string, std::string>>& objects) {
    for (const auto& object : objects) {
      const std::string& which = object.first;
      const std::string& name = object.second;
      ServiceEngine m = Se(Uuid(which), name);
      ASSERT_TRUE(source_->Announce("serviceengine", Uuid(which), &m, nullptr, true).ok());
      ASSERT_TRUE(WaitFor([&] { return SeName(Uuid(which)) == name; }, 30s)) << which << " not stored";
    }
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  }
  void Rename(const std::string& which, const std::string& name) {
    ServiceEngine m = Se(Uuid(which), name);
    ASSERT_TRUE(AnnounceTaken("serviceengine", Uuid(which), &m, nullptr));
  }
  // Holds the object's row, so that its next change waits parked for it.
  void HoldRow(const std::string& which) {
    db_ = infra::GetDb();
    ASSERT_NE(db_, nullptr);
    auto txn = db_->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    held_.emplace(std::move(*txn));
    ASSERT_TRUE(held_->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid = $1 FOR UPDATE",
                             {Uuid(which)})
                    .ok());
  }
  void LetRowGo() { held_.reset(); }
  // What holds the first change of a sequence while the others come: its
  // row held by another session, the whole table locked by an operator's
  // ALTER TABLE in a transaction of its own (as a REINDEX, a VACUUM FULL or
  // an ALTER TABLE locks it while it runs), or the database stopped.
  enum class Hold { kRow, kTable, kDatabase };
  struct HoldForm {
    const char* name;
    Hold hold;
  };
  static constexpr HoldForm kHoldForms[] = {{"a row held by another session", Hold::kRow},
                                            {"the table locked by an operator's ALTER TABLE", Hold::kTable},
                                            {"the database stopped", Hold::kDatabase}};
  void HoldFor(Hold hold, const std::string& which) {
    switch (hold) {
      case Hold::kRow:
        ASSERT_NO_FATAL_FAILURE(HoldRow(which));
        break;
      case Hold::kTable: {
        db_ = infra::GetDb();
        ASSERT_NE(db_, nullptr);
        auto txn = db_->Begin();
        ASSERT_TRUE(txn.ok()) << txn.status();
        held_.emplace(std::move(*txn));
        ASSERT_TRUE(held_->Exec("ALTER TABLE " + Table("ServiceEngine") + " ADD COLUMN rn_operator int").ok());
        break;
      }
      case Hold::kDatabase:
        pg_->Stop();
        break;
    }
  }
  // Waits until `changes` changes wait for what holds them.
  bool Waiting(Hold hold, int changes) {
    return WaitFor(
        [&] {
          return hold == Hold::kDatabase ? local_->WaitingOnDatabase() >= changes
                                         : local_->WaitingOnHeldRows() >= changes;
        },
        30s);
  }
  void Release(Hold hold) {
    if (hold != Hold::kDatabase) {
      LetRowGo();
      return;
    }
    std::string err;
    ASSERT_TRUE(pg_->Restart(&err)) << err;
  }
  // The changes' names stored in the end, as `want` has them.
  bool Stored(const std::vector<std::pair<std::string, std::string>>& want) const {
    for (const auto& [which, name] : want) {
      if (SeName(Uuid(which)) != name) return false;
    }
    return true;
  }
  std::string Names(const std::vector<std::pair<std::string, std::string>>& want) const {
    std::string out;
    for (const auto& [which, name] : want) out += which + "=" + SeName(Uuid(which)) + " ";
    return out;
  }
  // Whether a line tells that the change of `waiter` waits for the one of
  // `holder`.
  bool ToldWaiting(const testing::LogCapture& log, const std::string& waiter, const std::string& holder) const {
    return Warned(log, {"wait for the changes of the objects that hold their unique values",
                        "UPDATE serviceengine - " + Uuid(waiter) + " for the change of " + Uuid(holder)});
  }

  // A DBA's trigger that refuses a rename of `which` to `name` as the
  // unique index would, naming the index, while no row holds the name
  // there (the writer's look-up finds no holder); its tries are counted in
  // the sequence rn_ghost_tries.
  void RefuseAsTaken(const std::string& which, const std::string& name) {
    const std::string table = Table("ServiceEngine");
    Sql("DROP SEQUENCE IF EXISTS rn_ghost_tries; CREATE SEQUENCE rn_ghost_tries;"
        "CREATE OR REPLACE FUNCTION rn_ghost() RETURNS trigger AS $$ BEGIN "
        "IF NEW.uuid = '" + Uuid(which) + "' AND (NEW.json_data::jsonb)->>'name' = '" + name + "' THEN "
        "PERFORM nextval('rn_ghost_tries'); "
        "RAISE EXCEPTION 'duplicate key value violates unique constraint \"rn_se_name\"' USING "
        "ERRCODE = 'unique_violation', CONSTRAINT = 'rn_se_name', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME, "
        "DETAIL = 'Key ((json_data::jsonb ->> ''name''::text))=(" + name + ") already exists.'; "
        "END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE OR REPLACE TRIGGER rn_ghost BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION rn_ghost()");
    cleanup_.push_back("DROP TRIGGER IF EXISTS rn_ghost ON " + table);
  }
  // The trigger lets every write pass from now on (with no lock on the
  // table, which a held row would make wait).
  static void StopRefusing() {
    Sql("CREATE OR REPLACE FUNCTION rn_ghost() RETURNS trigger AS $$ BEGIN RETURN NEW; END $$ LANGUAGE plpgsql");
  }

  std::string prefix_;
  std::shared_ptr<infra::Db> db_;
  std::optional<infra::DbTransaction> held_;
};

// The change that frees a name waits parked (its row held) while the change
// that takes the name is applied: that one meets the name stored for the
// other object, waits for the other's change (told, naming both), and is
// written after it. Whether the name is freed by a rename or a delete.
TEST_F(UniqueNames, AChangeTakingANameWaitsForTheWaitingChangeThatFreesIt) {
  struct Form {
    const char* name;
    bool deleted;
  };
  for (const Form& form : {Form{"renamed away", false}, Form{"deleted", true}}) {
    SCOPED_TRACE(form.name);
    const std::string a = std::string(form.deleted ? "d" : "r") + "-a";
    const std::string b = std::string(form.deleted ? "d" : "r") + "-b";
    const std::string n1 = prefix_ + a + "-n1";
    const std::string n2 = prefix_ + b + "-n2";
    ASSERT_NO_FATAL_FAILURE(Create({{a, n1}, {b, n2}}));
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(HoldRow(b));
    if (form.deleted) {
      const int before = delivered_.load();
      ASSERT_TRUE(source_->AnnounceDelete("serviceengine", Uuid(b), "ServiceEngine", "").ok());
      ASSERT_TRUE(WaitFor([&] { return delivered_.load() > before; }, 5s));
    } else {
      ASSERT_NO_FATAL_FAILURE(Rename(b, prefix_ + b + "-n3"));
    }
    ASSERT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() >= 1; }, 30s)) << "b's change does not wait";
    ASSERT_NO_FATAL_FAILURE(Rename(a, n2));
    EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, a, b); }, 30s)) << "no line names both objects";
    EXPECT_EQ(SeName(Uuid(a)), n1);
    EXPECT_EQ(GivenUp(log, prefix_), 0);
    LetRowGo();
    EXPECT_TRUE(WaitFor([&] { return SeName(Uuid(a)) == n2; }, 30s)) << "a stays " << SeName(Uuid(a));
    EXPECT_EQ(SeName(Uuid(b)), form.deleted ? "" : prefix_ + b + "-n3");
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  }
}

// A chain of renames made in the user's order, each taking the name the
// one before frees: C (c to c2), B (b to c), A (a to b), while what the
// first of them needs is held. B meets c, still C's, and waits for C's
// change; A meets b, still B's, and waits for B's change although that one
// waits itself (a chain, not a cycle). Each change is tried again as soon
// as the one it waits for is written, and all three are written, none
// given up: whether C's row is held by another session (the waits told,
// naming each), the table is locked by an operator, or the database is
// away, so that the changes are tried again in any order once it is back.
TEST_F(UniqueNames, AChainOfRenamesIsWrittenInTheUsersOrder) {
  for (const HoldForm& form : kHoldForms) {
    SCOPED_TRACE(form.name);
    const std::string tag = "chain-" + std::to_string(static_cast<int>(form.hold));
    const std::string a = tag + "-a", b = tag + "-b", c = tag + "-c";
    auto name = [&](const std::string& n) { return prefix_ + tag + "-" + n; };
    ASSERT_NO_FATAL_FAILURE(Create({{a, name("a")}, {b, name("b")}, {c, name("c")}}));
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(HoldFor(form.hold, c));
    ASSERT_NO_FATAL_FAILURE(Rename(c, name("c2")));
    if (form.hold == Hold::kRow) ASSERT_TRUE(Waiting(form.hold, 1)) << "C's change does not wait";
    ASSERT_NO_FATAL_FAILURE(Rename(b, name("c")));
    ASSERT_NO_FATAL_FAILURE(Rename(a, name("b")));
    if (form.hold == Hold::kRow) {
      EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, b, c) && ToldWaiting(log, a, b); }, 30s))
          << "the waits are not told";
      EXPECT_EQ(GivenUp(log, prefix_), 0);
      EXPECT_EQ(SeName(Uuid(a)), name("a"));
    } else {
      ASSERT_TRUE(Waiting(form.hold, 3)) << "the changes do not wait";
    }
    ASSERT_NO_FATAL_FAILURE(Release(form.hold));
    const std::vector<std::pair<std::string, std::string>> want = {{a, name("b")}, {b, name("c")}, {c, name("c2")}};
    EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  }
}

// A swap of two names through a spare one, in the user's order: A (a to
// t), B (b to a), A (t to b). A's two changes meet in the writer (the
// first still waits when the second comes) and stand for A's newest state,
// b, which B holds until B's change is written, which waits for a, which A
// holds until its first change is written: the writer keeps A's step to t
// and writes it first, so that B and then A's newest state follow, none
// given up. Whether A's row is held by another session or the database is
// away while the three come.
TEST_F(UniqueNames, ASwapThroughASpareNameIsWrittenStepByStep) {
  for (const HoldForm& form : kHoldForms) {
    if (form.hold == Hold::kTable) continue;  // the same as the database away: every change waits
    SCOPED_TRACE(form.name);
    const std::string tag = "swap-" + std::to_string(static_cast<int>(form.hold));
    const std::string a = tag + "-a", b = tag + "-b";
    const std::string name_a = prefix_ + tag + "-n1", name_b = prefix_ + tag + "-n2";
    ASSERT_NO_FATAL_FAILURE(Create({{a, name_a}, {b, name_b}}));
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(HoldFor(form.hold, a));
    ASSERT_NO_FATAL_FAILURE(Rename(a, prefix_ + tag + "-spare"));
    if (form.hold == Hold::kRow) ASSERT_TRUE(Waiting(form.hold, 1)) << "A's change does not wait";
    ASSERT_NO_FATAL_FAILURE(Rename(b, name_a));
    if (form.hold == Hold::kRow) EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, b, a); }, 30s));
    ASSERT_NO_FATAL_FAILURE(Rename(a, name_b));
    if (form.hold == Hold::kDatabase) ASSERT_TRUE(Waiting(form.hold, 2)) << "the changes do not wait";
    ASSERT_NO_FATAL_FAILURE(Release(form.hold));
    const std::vector<std::pair<std::string, std::string>> want = {{a, name_b}, {b, name_a}};
    EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  }
}

// A unique value the write keeps meeting although no other object's row
// holds it (a DBA's trigger refusing the name as the unique index would,
// naming the index, while no row holds it there: the writer's look-up finds
// no holder): the change is tried once more at once, then kept, told at
// error level once a period with the index named, and tried again after a
// pause each time, not in a loop; once the refusal is gone it is written,
// never given up.
TEST_F(UniqueNames, AValueNoRowIsFoundHoldingIsKeptAndToldAtErrorLevel) {
  const std::string n1 = prefix_ + "ghost-n1", n2 = prefix_ + "ghost-n2";
  ASSERT_NO_FATAL_FAILURE(Create({{"ghost", n1}}));
  const std::string table = Table("ServiceEngine");
  ASSERT_NO_FATAL_FAILURE(RefuseAsTaken("ghost", n2));
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Rename("ghost", n2));
  const std::string told =
      "cannot be written for a fault of this writer (its unique value in index rn_se_name is refused, and no row of "
      "another object is found holding it)";
  auto lines = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.severity == google::GLOG_ERROR && absl::StrContains(l.text, told);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return lines() >= 2; }, 30s)) << "the kept change is not told once a period";
  const int tries = std::stoi(Scalar("SELECT last_value FROM rn_ghost_tries").value_or("-1"));
  EXPECT_GE(tries, 2);
  EXPECT_LT(tries, 50) << "tried again in a loop";
  EXPECT_EQ(SeName(Uuid("ghost")), n1);
  EXPECT_EQ(GivenUp(log, prefix_), 0);
  Sql("DROP TRIGGER rn_ghost ON " + table);
  EXPECT_TRUE(WaitFor([&] { return SeName(Uuid("ghost")) == n2; }, 30s)) << "stays " << SeName(Uuid("ghost"));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(GivenUp(log, prefix_), 0) << "the change given up";
}

// A change counted in one of the writer's waits leaves it once it waits
// for something else: rows another session held, then a refusal its
// look-up finds no holder for (kept as a fault of the writer's); the
// database stopped, then the same refusal; that refusal, then held rows.
TEST_F(UniqueNames, AChangeIsCountedInAWaitOnlyWhileItWaitsForIt) {
  enum class First { kRows, kDatabase, kFault };
  struct Case {
    const char* name;
    First first;
  };
  const std::string fault = "cannot be written for a fault of this writer";
  for (const Case c : {Case{"held rows, then a fault", First::kRows}, Case{"the database away, then a fault",
                                                                           First::kDatabase},
                       Case{"a fault, then held rows", First::kFault}}) {
    SCOPED_TRACE(c.name);
    const std::string which = "counted-" + std::to_string(static_cast<int>(c.first));
    const std::string n1 = prefix_ + which + "-n1", n2 = prefix_ + which + "-n2";
    ASSERT_NO_FATAL_FAILURE(Create({{which, n1}}));
    ASSERT_NO_FATAL_FAILURE(RefuseAsTaken(which, n2));
    testing::LogCapture log;
    switch (c.first) {
      case First::kRows:
        ASSERT_NO_FATAL_FAILURE(HoldRow(which));
        ASSERT_NO_FATAL_FAILURE(Rename(which, n2));
        ASSERT_TRUE(Waiting(Hold::kRow, 1)) << "the change does not wait for its row";
        LetRowGo();
        break;
      case First::kDatabase:
        ASSERT_NO_FATAL_FAILURE(HoldFor(Hold::kDatabase, which));
        ASSERT_NO_FATAL_FAILURE(Rename(which, n2));
        ASSERT_TRUE(Waiting(Hold::kDatabase, 1)) << "the change does not wait for the database";
        ASSERT_NO_FATAL_FAILURE(Release(Hold::kDatabase));
        break;
      case First::kFault:
        ASSERT_NO_FATAL_FAILURE(Rename(which, n2));
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, fault); }, 30s))
        << "the change is not kept for its refusal";
    if (c.first == First::kFault) {
      ASSERT_NO_FATAL_FAILURE(HoldRow(which));
      StopRefusing();
      EXPECT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() == 1; }, 30s));
      EXPECT_TRUE(WaitFor(
          [&] { return log.Contains(google::GLOG_INFO, "no notification waits for a fault of this writer any more"); },
          30s))
          << "still told as kept for a fault";
      LetRowGo();
    } else {
      EXPECT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() == 0 && local_->WaitingOnDatabase() == 0; }, 30s))
          << local_->WaitingOnHeldRows() << " counted as waiting for held rows, " << local_->WaitingOnDatabase()
          << " for the database";
      if (c.first == First::kRows) {
        EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "no notification waits for rows that other "
                                                                          "transactions hold any more"); },
                            30s));
      }
      StopRefusing();
    }
    EXPECT_TRUE(WaitFor([&] { return SeName(Uuid(which)) == n2; }, 30s)) << "stays " << SeName(Uuid(which));
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(local_->WaitingOnHeldRows(), 0);
    EXPECT_EQ(local_->WaitingOnDatabase(), 0);
  }
}

// A name another stored object holds, with no change of that object in the
// writer, is the change's own refusal: given up at once, as ever, and the
// holder's name stays.
TEST_F(UniqueNames, ANameHeldByAnObjectWithNoWaitingChangeIsGivenUp) {
  const std::string n1 = prefix_ + "a-n1";
  const std::string n2 = prefix_ + "b-n2";
  ASSERT_NO_FATAL_FAILURE(Create({{"a", n1}, {"b", n2}}));
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Rename("a", n2));
  EXPECT_TRUE(WaitFor([&] { return GivenUp(log, Named("a")) == 1; }, 30s)) << "a's change not given up";
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(SeName(Uuid("a")), n1);
  EXPECT_EQ(SeName(Uuid("b")), n2);
  EXPECT_FALSE(ToldWaiting(log, "a", "b"));
}

// A swap whose two changes wait unread on the queue (as a stop puts them
// back), the delivery held right after the first: A's change meets B's row
// holding its new name while B's change, which frees it, is still on the
// queue. That is no refusal of A's own: A waits until the delivery has read
// what was queued when it met the name, finds B's change then, and the two
// are written together, none given up.
TEST_F(UniqueNames, ANameWhoseHoldersChangeWaitsUnreadOnTheQueueIsNoRefusal) {
  const std::string n1 = prefix_ + "a-n1";
  const std::string n2 = prefix_ + "b-n2";
  ASSERT_NO_FATAL_FAILURE(Create({{"a", n1}, {"b", n2}, {"c", prefix_ + "c-n1"}}));
  // The delivery stops at C's notification until `first`, and at B's
  // until `second`.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool at_c = false, first = false, at_b = false, second = false;
    void Open() {
      {
        std::lock_guard l(mu);
        first = second = true;
      }
      cv.notify_all();
    }
    bool Reached(bool Gate::*at) {
      std::unique_lock l(mu);
      return cv.wait_for(l, 20s, [&] { return this->*at; });
    }
  };
  auto gate = std::make_shared<Gate>();
  absl::Cleanup open = [&] {
    gate->Open();
    Deliver();
  };
  const std::string c_uuid = Uuid("c"), b_uuid = Uuid("b");
  Writer* writer = local_.get();
  notif_->SetCallbackFunction([gate, c_uuid, b_uuid, writer](infra::Notification n, std::function<void()> done) {
    std::unique_lock l(gate->mu);
    if (n.uuid == c_uuid) {
      gate->at_c = true;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->first; });
    } else if (n.uuid == b_uuid) {
      gate->at_b = true;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->second; });
    }
    l.unlock();
    writer->Dispatch(std::move(n), std::move(done));
  });
  testing::LogCapture log;
  ServiceEngine c = Se(c_uuid, prefix_ + "c-n2");
  ASSERT_TRUE(source_->Announce("serviceengine", c_uuid, &c, nullptr).ok());
  ASSERT_TRUE(gate->Reached(&Gate::at_c)) << "c's change never delivered";
  ServiceEngine a = Se(Uuid("a"), n2);
  ServiceEngine b = Se(b_uuid, n1);
  ASSERT_TRUE(source_->Announce("serviceengine", Uuid("a"), &a, nullptr).ok());
  ASSERT_TRUE(source_->Announce("serviceengine", b_uuid, &b, nullptr).ok());
  {
    std::lock_guard l(gate->mu);
    gate->first = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(gate->Reached(&Gate::at_b)) << "b's change never delivered";
  // A has met b's name and either waits or was given up.
  EXPECT_TRUE(WaitFor([&] { return local_->WaitingOnDelivery() == 1 || GivenUp(log, Named("a")) > 0; }, 30s));
  EXPECT_EQ(GivenUp(log, Named("a")), 0) << "a's change given up while b's waited unread";
  std::move(open).Invoke();
  const std::vector<std::pair<std::string, std::string>> want = {{"a", n2}, {"b", n1}};
  EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  EXPECT_EQ(local_->WaitingOnDelivery(), 0);
}

// Two objects swapping their names, one change at a time, can never be
// written one after the other: the first to meet the other's name waits
// for the other's change, which then meets the first's name, and the waits
// come back to it. The two are written together, in one transaction, each
// row moved first to a name of its own uuid: both names swapped, nothing
// given up, one line telling the two written together.
TEST_F(UniqueNames, TwoChangesTakingEachOthersNamesAreWrittenTogether) {
  const std::string n1 = prefix_ + "a-n1";
  const std::string n2 = prefix_ + "b-n2";
  ASSERT_NO_FATAL_FAILURE(Create({{"a", n1}, {"b", n2}}));
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(HoldRow("b"));
  ASSERT_NO_FATAL_FAILURE(Rename("b", n1));
  ASSERT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() >= 1; }, 30s)) << "b's change does not wait";
  ASSERT_NO_FATAL_FAILURE(Rename("a", n2));
  EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, "a", "b"); }, 30s)) << "a does not wait for b";
  LetRowGo();
  const std::vector<std::pair<std::string, std::string>> want = {{"a", n2}, {"b", n1}};
  EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s)) << "the two changes still wait";
  EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "the changes of 2 objects that wait on one another for their unique "
                                              "values are written together in one transaction: "));
  EXPECT_EQ(local_->WaitingOnHeldRows(), 0);
}

// The user's orders whose states, taken one change at a time, never hold
// one name twice, but which the writer's lines make into changes waiting
// on one another: what its line folds (a rename, then a swap through a
// spare name: A's newest state and its step stand for its three changes),
// and two changes of one object that the delivery reads as one (the queue
// read while both were stored). Several such pairs at once, while the
// table is locked by an operator or the database is stopped: once it is
// free, every object ends at the user's last state, none given up.
TEST_F(UniqueNames, SwapsTheWritersLinesMakeIntoCyclesAreWrittenWhole) {
  constexpr int kPairs = 8;
  struct Order {
    const char* name;
    bool coalesced;  // A's two changes read as one by the delivery
  };
  for (const Order order : {Order{"a rename, then a swap through a spare name", false},
                            Order{"a swap whose two changes of A the delivery reads as one", true}}) {
    for (const HoldForm& form : kHoldForms) {
      if (form.hold == Hold::kRow) continue;  // a held row holds one object's changes, not the other's
      SCOPED_TRACE(std::string(order.name) + ", " + form.name);
      const std::string tag = std::string(order.coalesced ? "co" : "fold") + std::to_string(static_cast<int>(form.hold));
      auto a = [&](int i) { return tag + "-" + std::to_string(i) + "-a"; };
      auto b = [&](int i) { return tag + "-" + std::to_string(i) + "-b"; };
      auto name = [&](int i, const std::string& n) { return prefix_ + tag + "-" + std::to_string(i) + "-" + n; };
      std::vector<std::pair<std::string, std::string>> objects, want;
      for (int i = 0; i < kPairs; ++i) {
        objects.insert(objects.end(), {{a(i), name(i, "na")}, {b(i), name(i, "nb")}});
      }
      ASSERT_NO_FATAL_FAILURE(Create(objects));
      testing::LogCapture log;
      if (order.coalesced) {
        // What is announced while the gate holds the loop waits unread; A's
        // first task then reads A's newest state, its second nothing new.
        std::optional<LoopGate> gate(std::in_place, *notif_, *local_);
        gate->Hold("cloudproperties-gate-" + tag + "-" + Run(), [](const std::string& uuid) {
          CloudProperties cp;
          cp.set_uuid(uuid);
          return source_->Announce("cloudproperties", uuid, &cp, nullptr, true);
        });
        for (int i = 0; i < kPairs; ++i) {
          for (const auto& [which, n] : {std::pair{a(i), name(i, "spare")}, {b(i), name(i, "na")}, {a(i), name(i, "nb")}}) {
            ServiceEngine m = Se(Uuid(which), n);
            ASSERT_TRUE(source_->Announce("serviceengine", Uuid(which), &m, nullptr).ok());
          }
        }
        ASSERT_NO_FATAL_FAILURE(HoldFor(form.hold, a(0)));
        gate.reset();
        Deliver();
        ASSERT_TRUE(Waiting(form.hold, 2 * kPairs)) << "the changes do not wait";
      } else {
        ASSERT_NO_FATAL_FAILURE(HoldFor(form.hold, a(0)));
        for (int i = 0; i < kPairs; ++i) {
          ASSERT_NO_FATAL_FAILURE(Rename(a(i), name(i, "a1")));
          ASSERT_NO_FATAL_FAILURE(Rename(a(i), name(i, "spare")));
          ASSERT_NO_FATAL_FAILURE(Rename(b(i), name(i, "a1")));
          ASSERT_NO_FATAL_FAILURE(Rename(a(i), name(i, "nb")));
        }
        ASSERT_TRUE(Waiting(form.hold, 2 * kPairs)) << "the changes do not wait";
      }
      ASSERT_NO_FATAL_FAILURE(Release(form.hold));
      for (int i = 0; i < kPairs; ++i) {
        want.insert(want.end(), {{a(i), name(i, "nb")}, {b(i), name(i, order.coalesced ? "na" : "a1")}});
      }
      EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 60s)) << Names(want);
      EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
      EXPECT_EQ(GivenUp(log, prefix_ + tag), 0) << "a change given up";
    }
  }
}

// A swap through a spare name whose spare a third object takes as soon as
// A has left it: A (a to t), B (b to a), A (t to b), C (c to t), A's row
// held while they come, so that C's change is written first. A's step to
// t then meets C's row: it is let go, not given up (A's newest state
// follows at once), and A's newest state and B's, waiting on one another,
// are written together.
TEST_F(UniqueNames, ASwapWhoseSpareNameAThirdObjectTakesIsWrittenWhole) {
  const std::string na = prefix_ + "st-na", nb = prefix_ + "st-nb", nc = prefix_ + "st-nc";
  const std::string spare = prefix_ + "st-spare";
  ASSERT_NO_FATAL_FAILURE(Create({{"st-a", na}, {"st-b", nb}, {"st-c", nc}}));
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(HoldRow("st-a"));
  ASSERT_NO_FATAL_FAILURE(Rename("st-a", spare));
  ASSERT_TRUE(Waiting(Hold::kRow, 1)) << "A's change does not wait";
  ASSERT_NO_FATAL_FAILURE(Rename("st-b", na));
  EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, "st-b", "st-a"); }, 30s));
  ASSERT_NO_FATAL_FAILURE(Rename("st-a", nb));
  ASSERT_NO_FATAL_FAILURE(Rename("st-c", spare));
  ASSERT_TRUE(WaitFor([&] { return SeName(Uuid("st-c")) == spare; }, 30s)) << "C's change is not written first";
  LetRowGo();
  const std::vector<std::pair<std::string, std::string>> want = {{"st-a", nb}, {"st-b", na}, {"st-c", spare}};
  EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(GivenUp(log, prefix_), 0) << "a change given up";
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "serviceengine - " + Uuid("st-a") +
                                                  ": an earlier state of the object is not written ("));
}

// The one transaction of a cycle refused. A value a row passes through
// refused by the table (a DBA's trigger that refuses a name made of the
// row's own uuid): no refusal of the changes' content, so they are kept,
// told at error level once a period naming the cycle and the refusal, and
// written once a later change of one of them (B renamed elsewhere) breaks
// the cycle. A wanted state itself refused in that transaction (B's wanted
// name, by the same trigger): that change is given up, named with the
// cycle, and so is the other, whose name stays held.
TEST_F(UniqueNames, ACycleWhoseOneTransactionIsRefused) {
  const std::string table = Table("ServiceEngine");
  struct Case {
    const char* name;
    bool passing;  // the passing value refused, else B's wanted one
  };
  for (const Case c : {Case{"a passing value refused", true}, Case{"a wanted value refused", false}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.passing ? "rp" : "rw";
    const std::string a = tag + "-a", b = tag + "-b";
    const std::string na = prefix_ + tag + "-na", nb = prefix_ + tag + "-nb";
    ASSERT_NO_FATAL_FAILURE(Create({{a, na}, {b, nb}}));
    // B's wanted name refused only on its way from its passing state, so
    // that B's own write meets A's name first, as in any cycle.
    const std::string refused = c.passing ? "NEW.uuid LIKE '" + prefix_ + tag + "-%' AND "
                                            "(NEW.json_data::jsonb)->>'name' = NEW.uuid"
                                          : "NEW.uuid = '" + Uuid(b) + "' AND (NEW.json_data::jsonb)->>'name' = '" +
                                                na + "' AND (OLD.json_data::jsonb)->>'name' = OLD.uuid";
    Sql("CREATE OR REPLACE FUNCTION rn_cycle_refuse() RETURNS trigger AS $$ BEGIN IF " + refused +
        " THEN RAISE EXCEPTION 'refused by a DBA' USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql; CREATE TRIGGER rn_cycle_refuse BEFORE UPDATE ON " + table +
        " FOR EACH ROW EXECUTE FUNCTION rn_cycle_refuse()");
    absl::Cleanup drop = [&] { Sql("DROP TRIGGER IF EXISTS rn_cycle_refuse ON " + table); };
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(HoldRow(b));
    ASSERT_NO_FATAL_FAILURE(Rename(b, na));
    ASSERT_TRUE(Waiting(Hold::kRow, 1)) << "B's change does not wait";
    ASSERT_NO_FATAL_FAILURE(Rename(a, nb));
    EXPECT_TRUE(WaitFor([&] { return ToldWaiting(log, a, b); }, 30s));
    LetRowGo();
    if (c.passing) {
      auto told = [&] {
        int n = 0;
        for (const auto& l : log.Lines()) {
          n += l.severity == google::GLOG_ERROR && absl::StrContains(l.text, "for a fault of this writer") &&
               absl::StrContains(l.text, "the table refuses the value a row passes through") &&
               absl::StrContains(l.text, "refused by a DBA") && absl::StrContains(l.text, Uuid(a)) &&
               absl::StrContains(l.text, Uuid(b));
        }
        return n;
      };
      EXPECT_TRUE(WaitFor([&] { return told() >= 2; }, 30s)) << "the kept cycle is not told once a period";
      EXPECT_EQ(SeName(Uuid(a)), na);
      EXPECT_EQ(SeName(Uuid(b)), nb);
      EXPECT_EQ(GivenUp(log, prefix_ + tag), 0);
      // B renamed elsewhere: no cycle any more.
      const std::string nc = prefix_ + tag + "-nc";
      ASSERT_NO_FATAL_FAILURE(Rename(b, nc));
      const std::vector<std::pair<std::string, std::string>> want = {{a, nb}, {b, nc}};
      EXPECT_TRUE(WaitFor([&] { return Stored(want); }, 30s)) << Names(want);
      EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
      EXPECT_EQ(GivenUp(log, prefix_ + tag), 0) << "a change given up";
    } else {
      EXPECT_TRUE(WaitFor([&] { return GivenUp(log, Named(b)) == 1 && GivenUp(log, Named(a)) == 1; }, 30s))
          << "given up: a " << GivenUp(log, Named(a)) << ", b " << GivenUp(log, Named(b));
      EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s)) << "the changes still wait";
      EXPECT_EQ(SeName(Uuid(a)), na);
      EXPECT_EQ(SeName(Uuid(b)), nb);
      // B's line names the refusal and the cycle.
      bool named = false;
      for (const auto& l : log.Lines()) {
        named = named || (l.severity == google::GLOG_ERROR && absl::StrContains(l.text, Named(b)) &&
                          absl::StrContains(l.text, "refused by a DBA") &&
                          absl::StrContains(l.text, "the changes wait on one another for their unique values: "));
      }
      EXPECT_TRUE(named);
    }
  }
}

// Service engines whose unique key, a DBA's, is not a plain name: a key
// with a boolean part, a name with a line break, a key of two columns whose
// values hold ", " (the other way of reading the key's text stored too, for
// an object with no change here), and an index whose name holds a double
// quote. The project's own case in each: B renamed away while its change
// waits (its row held), A takes B's key: A waits for B's change, told, and
// is written after it.
class UniqueKeys : public KeptChanges {
 protected:
  std::string Uuid(const std::string& which) const { return "serviceengine-uniqk-" + Run() + "-" + which; }
  void Store(const std::string& which, const std::string& name, const std::string& zone) {
    ServiceEngine m = Se(Uuid(which), name);
    if (!zone.empty()) m.set_availability_zone(zone);
    ASSERT_TRUE(source_->Announce("serviceengine", Uuid(which), &m, nullptr, true).ok());
    ASSERT_TRUE(WaitFor([&] { return SeName(Uuid(which)) == name; }, 30s)) << which << " not stored";
  }
  bool Renamed(const std::string& which, const std::string& name, const std::string& zone) {
    ServiceEngine m = Se(Uuid(which), name);
    if (!zone.empty()) m.set_availability_zone(zone);
    return AnnounceTaken("serviceengine", Uuid(which), &m, nullptr);
  }
};

TEST_F(UniqueKeys, AChangeWaitsForTheHolderOfAKeyOfAnyForm) {
  struct Key {
    std::string name;
    std::string zone;
  };
  struct Form {
    const char* name;
    const char* index;  // quoted
    const char* key;    // the index's key and predicate
    Key b;              // B's key, which A takes
    std::optional<Key> c;  // another object's, the key's text read otherwise
  };
  const std::vector<Form> forms = {
      {"a boolean part", "rn_key_flag", "((json_data::jsonb->>'name'), (uuid LIKE 'serviceengine-uniqk-%'))",
       {"flag-b", ""}, std::nullopt},
      {"a line break in the name", "rn_key_lines", "((json_data::jsonb->>'name'))", {"two\nlines", ""},
       Key{"two; lines", ""}},
      {"\", \" in the values of a key of two columns", "rn_key_pairs",
       "((json_data::jsonb->>'name'), (json_data::jsonb->>'availability_zone'))", {"p, q", "r"}, Key{"p", "q, r"}},
      {"a double quote in the index's name", "\"rn key \"\"quoted\"\"\"", "((json_data::jsonb->>'name'))",
       {"quoted-b", ""}, std::nullopt},
  };
  int i = 0;
  for (Form f : forms) {
    SCOPED_TRACE(f.name);
    const std::string tag = "k" + std::to_string(i++);
    // Names of this run's own, so that a repeated run meets none of its own.
    f.b.name = Run() + "-" + f.b.name;
    if (f.c.has_value()) f.c->name = Run() + "-" + f.c->name;
    Sql(std::string("CREATE UNIQUE INDEX ") + f.index + " ON " + Table("ServiceEngine") + " " + f.key +
        " WHERE uuid LIKE 'serviceengine-uniqk-%'");
    absl::Cleanup drop = [&] { Sql(std::string("DROP INDEX IF EXISTS ") + f.index); };
    ASSERT_NO_FATAL_FAILURE(Store(tag + "-a", tag + "-a", ""));
    ASSERT_NO_FATAL_FAILURE(Store(tag + "-b", f.b.name, f.b.zone));
    if (f.c.has_value()) ASSERT_NO_FATAL_FAILURE(Store(tag + "-c", f.c->name, f.c->zone));
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    testing::LogCapture log;
    auto txn = infra::GetDb()->Begin();
    ASSERT_TRUE(txn.ok());
    std::optional<infra::DbTransaction> held(std::move(*txn));
    ASSERT_TRUE(
        held->Query("SELECT 1 FROM " + Table("ServiceEngine") + " WHERE uuid = $1 FOR UPDATE", {Uuid(tag + "-b")})
            .ok());
    ASSERT_TRUE(Renamed(tag + "-b", tag + "-b-away", ""));
    ASSERT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() >= 1; }, 30s)) << "B's change does not wait";
    ASSERT_TRUE(Renamed(tag + "-a", f.b.name, f.b.zone));
    EXPECT_TRUE(WaitFor(
        [&] {
          return Warned(log, {"wait for the changes of the objects that hold their unique values",
                              "UPDATE serviceengine - " + Uuid(tag + "-a") + " for the change of " +
                                  Uuid(tag + "-b")});
        },
        30s))
        << "A does not wait for B";
    EXPECT_EQ(SeName(Uuid(tag + "-a")), tag + "-a");
    held.reset();
    EXPECT_TRUE(WaitFor([&] { return SeName(Uuid(tag + "-a")) == f.b.name; }, 30s))
        << "A stays " << SeName(Uuid(tag + "-a"));
    EXPECT_EQ(SeName(Uuid(tag + "-b")), tag + "-b-away");
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(GivenUp(log, "serviceengine-uniqk-"), 0) << "a change given up";
  }
}

// A key of two columns whose text reads two ways, taken by A from C, which
// has no change here: A's change is tried once more (the reading that
// found C may not be the key A met) and then given up as its own refusal,
// once; A keeps its key.
TEST_F(UniqueKeys, AKeyThatReadsTwoWaysHeldByAnObjectWithNoChangeIsGivenUpOnce) {
  const std::string index = "rn_key_pairs_held";
  Sql("CREATE UNIQUE INDEX " + index + " ON " + Table("ServiceEngine") +
      " ((json_data::jsonb->>'name'), (json_data::jsonb->>'availability_zone')) WHERE uuid LIKE 'serviceengine-uniqk-%'");
  absl::Cleanup drop = [&] { Sql("DROP INDEX IF EXISTS " + index); };
  const std::string name = Run() + "-p";
  ASSERT_NO_FATAL_FAILURE(Store("h-a", Run() + "-h-a", "z"));
  ASSERT_NO_FATAL_FAILURE(Store("h-c", name, "q, r"));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  testing::LogCapture log;
  ASSERT_TRUE(Renamed("h-a", name, "q, r"));
  EXPECT_TRUE(WaitFor([&] { return GivenUp(log, Uuid("h-a")) >= 1; }, 30s)) << "A is not given up";
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(GivenUp(log, Uuid("h-a")), 1);
  EXPECT_EQ(SeName(Uuid("h-a")), Run() + "-h-a");
}

// A key of three columns whose text holds so many ", " that it parts into
// its values in more ways than the look-up reads, taken by A from C, which
// has no change here: A's change is given up as its own refusal, once,
// naming why its holder was not looked for; nothing stays kept.
TEST_F(UniqueKeys, AKeyWithTooManyReadingsHeldByAnObjectWithNoChangeIsGivenUp) {
  const std::string index = "rn_key_triples";
  Sql("CREATE UNIQUE INDEX " + index + " ON " + Table("ServiceEngine") +
      " ((json_data::jsonb->>'name'), (json_data::jsonb->>'availability_zone'), (json_data::jsonb->>'flavor')) "
      "WHERE uuid LIKE 'serviceengine-uniqk-%'");
  absl::Cleanup drop = [&] { Sql("DROP INDEX IF EXISTS " + index); };
  std::string name = Run();
  for (int i = 0; i < 70; ++i) name += ", p" + std::to_string(i);
  auto store = [&](const std::string& which, const std::string& n) {
    ServiceEngine m = Se(Uuid(which), n);
    m.set_availability_zone("z, y");
    m.set_flavor("f");
    ASSERT_TRUE(source_->Announce("serviceengine", Uuid(which), &m, nullptr, true).ok());
    ASSERT_TRUE(WaitFor([&] { return SeName(Uuid(which)) == n; }, 30s)) << which << " not stored";
  };
  ASSERT_NO_FATAL_FAILURE(store("t-a", Run() + "-t-a"));
  ASSERT_NO_FATAL_FAILURE(store("t-c", name));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  testing::LogCapture log;
  ServiceEngine m = Se(Uuid("t-a"), name);
  m.set_availability_zone("z, y");
  m.set_flavor("f");
  ASSERT_TRUE(AnnounceTaken("serviceengine", Uuid("t-a"), &m, nullptr));
  EXPECT_TRUE(WaitFor([&] { return GivenUp(log, Uuid("t-a")) >= 1; }, 30s)) << "A is not given up";
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s)) << "A's change stays kept";
  EXPECT_EQ(GivenUp(log, Uuid("t-a")), 1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "parts into its values in more ways than are looked up"));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "for a fault of this writer"));
  EXPECT_EQ(SeName(Uuid("t-a")), Run() + "-t-a");
}

}  // namespace
}  // namespace kuv::runnotif_test
