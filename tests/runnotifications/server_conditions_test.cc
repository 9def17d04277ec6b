// Conditions of the server or the host that fail a writer's step without
// refusing the change itself, through a writer of the test's own on the
// running stack: a lock time-out met by a VM's read of its stored row (the
// role's lock_timeout, a table locked whole as a migration locks it), a
// table dropped and made again (a database restored under the writer), the
// cipher's key file moved away for a moment. Each keeps every change met
// in it, told of once a period, and writes the newest state of each object
// once it passes; nothing is given up. A lock on the VM table, however
// long, holds back no other table's changes.

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "infra/paths.h"
#include "tests/runnotifications/fixture.h"
#include "utils/field_cipher.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class ServerConditions : public OwnWriter {
 protected:
  // Waits until the stack delivers notifications to the test's writer
  // again (an earlier test may have restarted a store under it): an object
  // announced until it is written.
  void SetUp() override {
    OwnWriter::SetUp();
    Use({.workers = 4});
    const std::string probe = "serviceengine-ready-" + Run();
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
  void TearDown() override {
    if (role_set_) SetRoleLockTimeout("");
    OwnWriter::TearDown();
  }

  // The worker's role's lock_timeout ("" resets it), for every session from
  // now on: its open ones end (the pool connects again).
  void SetRoleLockTimeout(const std::string& value) {
    role_set_ = !value.empty();
    std::string e;
    const std::string set =
        value.empty() ? "ALTER ROLE kuv RESET lock_timeout" : "ALTER ROLE kuv SET lock_timeout = '" + value + "'";
    ASSERT_TRUE(pg_->RunSql(set, &e, "", "postgres")) << e;
    ASSERT_TRUE(pg_->RunSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kuv' AND "
                            "pid <> pg_backend_pid()",
                            &e, "", "postgres"))
        << e;
  }

  template <typename T>
  static std::string StoredName(const std::string& model, const std::string& uuid) {
    auto m = StoredMessage<T>(model, uuid);
    return m ? m->name() : "";
  }
  bool role_set_ = false;

  static bool GivenUp(const testing::LogCapture& log, const std::string& prefix) {
    for (const auto& l : log.Lines()) {
      if (l.severity == google::GLOG_ERROR && absl::StrContains(l.text, prefix)) return true;
    }
    return false;
  }
};

// The role's lock_timeout and a table lock that outlasts it: the reads of
// the stored VM (in a transaction of their own, before each update and
// delete) time out, and the changes wait as for held rows; once the lock
// goes, every VM holds its newest state and the deleted ones are gone.
TEST_F(ServerConditions, ALockTimeOutMetByAReadKeepsTheChange) {
  Use({.workers = 4});
  constexpr int kUpdated = 5;
  constexpr int kDeleted = 3;
  const std::string prefix = "vimgrvmruntime-lockto-" + Run() + "-";
  auto uuid = [&](const char* kind, int i) { return prefix + kind + "-" + std::to_string(i); };
  for (const char* kind : {"u", "d"}) {
    for (int i = 0; i < (*kind == 'u' ? kUpdated : kDeleted); ++i) {
      auto vm = VimgrObject<VIMgrVMRuntime>(uuid(kind, i), "initial");
      ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm, true).ok());
    }
  }
  ASSERT_TRUE(WaitFor(
      [&] { return StoredName<VIMgrVMRuntime>("VIMgrVMRuntime", uuid("d", kDeleted - 1)) == "initial"; }, 30s));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  ASSERT_NO_FATAL_FAILURE(SetRoleLockTimeout("200ms"));
  testing::LogCapture log;

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("VIMgrVMRuntime") + " IN ACCESS EXCLUSIVE MODE").ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  for (int i = 0; i < kUpdated; ++i) {
    for (const char* name : {"older", "newest"}) {
      auto vm = VimgrObject<VIMgrVMRuntime>(uuid("u", i), name);
      ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm).ok());
    }
  }
  for (int i = 0; i < kDeleted; ++i) {
    ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", uuid("d", i), "", "VIMgrVMRuntime").ok());
  }
  // Every one of them met the lock and waits.
  EXPECT_TRUE(WaitFor([&] { return local_->WaitingOnHeldRows() >= kUpdated + kDeleted; }, 30s))
      << local_->WaitingOnHeldRows();
  EXPECT_FALSE(GivenUp(log, prefix));
  std::move(unlock).Cancel();
  lock->Rollback();

  for (int i = 0; i < kUpdated; ++i) {
    EXPECT_TRUE(WaitFor([&] { return StoredName<VIMgrVMRuntime>("VIMgrVMRuntime", uuid("u", i)) == "newest"; }, 30s))
        << uuid("u", i) << " holds " << StoredName<VIMgrVMRuntime>("VIMgrVMRuntime", uuid("u", i));
  }
  for (int i = 0; i < kDeleted; ++i) {
    EXPECT_TRUE(WaitFor([&] { return Stored("VIMgrVMRuntime", uuid("d", i)) == nullptr; }, 30s)) << uuid("d", i);
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(local_->Held(), 0u);
  EXPECT_FALSE(GivenUp(log, prefix)) << "a change given up";
}

// A lock on the VM table that no role setting limits: the VMs' reads wait
// for it as their saves do (a moment, then parked without a worker), so
// that the other vCenter manager tables' changes behind them are written
// while the lock lasts; the VMs follow once it goes.
TEST_F(ServerConditions, ALockOnTheVmTableHoldsBackNoOtherTable) {
  Use({.workers = 4, .capacity = 256});
  constexpr int kVms = 10;
  constexpr int kHosts = 30;
  const std::string vm_prefix = "vimgrvmruntime-tablelock-" + Run() + "-";
  const std::string host_prefix = "vimgrhostruntime-tablelock-" + Run() + "-";
  for (int i = 0; i < kVms; ++i) {
    auto vm = VimgrObject<VIMgrVMRuntime>(vm_prefix + std::to_string(i), "initial");
    ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm, true).ok());
  }
  ASSERT_TRUE(WaitFor(
      [&] { return StoredName<VIMgrVMRuntime>("VIMgrVMRuntime", vm_prefix + std::to_string(kVms - 1)) == "initial"; },
      30s));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  testing::LogCapture log;

  auto db = infra::GetDb();
  auto lock = db->Begin();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->Exec("LOCK TABLE " + Table("VIMgrVMRuntime") + " IN ACCESS EXCLUSIVE MODE").ok());
  absl::Cleanup unlock = [&] { lock->Rollback(); };
  for (int i = 0; i < kVms; ++i) {
    auto vm = VimgrObject<VIMgrVMRuntime>(vm_prefix + std::to_string(i), "newest");
    ASSERT_TRUE(source_->Announce("vimgrvm", vm.uuid(), nullptr, &vm).ok());
  }
  for (int i = 0; i < kHosts; ++i) {
    auto host = VimgrObject<VIMgrHostRuntime>(host_prefix + std::to_string(i), "host");
    ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
  }
  auto hosts = [&] {
    int n = 0;
    for (int i = 0; i < kHosts; ++i) n += Stored("VIMgrHostRuntime", host_prefix + std::to_string(i)) != nullptr;
    return n;
  };
  // Written while the lock still holds the VM table.
  EXPECT_TRUE(WaitFor([&] { return hosts() == kHosts; }, 20s)) << hosts() << " of " << kHosts << " hosts written";
  std::move(unlock).Cancel();
  lock->Rollback();
  for (int i = 0; i < kVms; ++i) {
    const std::string u = vm_prefix + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return StoredName<VIMgrVMRuntime>("VIMgrVMRuntime", u) == "newest"; }, 30s)) << u;
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_FALSE(GivenUp(log, vm_prefix)) << "a change given up";
}

// A table dropped and made again (a database restored under the writer):
// the changes announced while it is missing wait, told of as the server's
// refusals are, and are written into the table made again.
TEST_F(ServerConditions, AMissingTableKeepsTheChangesUntilItIsMadeAgain) {
  Use({.workers = 4});
  constexpr int kHosts = 5;
  const std::string prefix = "vimgrhostruntime-missing-" + Run() + "-";
  testing::LogCapture log;
  Sql("DROP TABLE " + Table("VIMgrHostRuntime"));
  absl::Cleanup remake = [] { Sql(models::AllModelTablesSql()); };
  for (int i = 0; i < kHosts; ++i) {
    for (const char* name : {"older", "newest"}) {
      auto host = VimgrObject<VIMgrHostRuntime>(prefix + std::to_string(i), name);
      ASSERT_TRUE(source_->Announce("vimgrhost", host.uuid(), nullptr, &host, true).ok());
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return log.Contains(google::WARNING, "the database refused ") &&
               log.Contains(google::WARNING, "does not exist");
      },
      30s));
  EXPECT_GT(local_->Held(), 0u);
  EXPECT_FALSE(GivenUp(log, prefix));
  std::move(remake).Invoke();
  for (int i = 0; i < kHosts; ++i) {
    const std::string u = prefix + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return StoredName<VIMgrHostRuntime>("VIMgrHostRuntime", u) == "newest"; }, 30s))
        << u << " holds " << StoredName<VIMgrHostRuntime>("VIMgrHostRuntime", u);
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_FALSE(GivenUp(log, prefix)) << "a change given up";
}

// The cipher's key file moved away for a moment: the changes of objects
// with a sensitive field (a vCenter's password) wait, told of as a
// condition of this host, and are written once it is back.
TEST_F(ServerConditions, AKeyFileAwayKeepsTheChangesOfSensitiveObjects) {
  Use({.workers = 4, .wait_report_every = std::chrono::seconds(1)});
  constexpr int kVcenters = 5;
  const std::string prefix = "vimgrvcenter-keyaway-" + Run() + "-";
  const std::string cloud = "cloud-keyaway-" + Run();
  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  for (int i = 0; i < kVcenters; ++i) {
    VIMgrVcenterRuntime vc = Vcenter(prefix + std::to_string(i), cloud, VCENTER_DISCOVERY_ONGOING);
    vc.set_name("initial");
    ASSERT_TRUE(source_->Announce("vimgrvcenter", vc.uuid(), nullptr, &vc, true).ok());
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        return StoredName<VIMgrVcenterRuntime>("VIMgrVcenterRuntime", prefix + std::to_string(kVcenters - 1)) ==
               "initial";
      },
      30s));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  testing::LogCapture log;
  const std::filesystem::path key = infra::SystemPath(utils::kEncryptionKeyPath);
  const std::filesystem::path away = key.string() + ".away";
  std::filesystem::rename(key, away);
  absl::Cleanup back = [&] {
    std::error_code ec;
    std::filesystem::rename(away, key, ec);
  };
  for (int i = 0; i < kVcenters; ++i) {
    VIMgrVcenterRuntime vc = Vcenter(prefix + std::to_string(i), cloud, VCENTER_DISCOVERY_ONGOING);
    vc.set_name("newest");
    ASSERT_TRUE(source_->Announce("vimgrvcenter", vc.uuid(), nullptr, &vc).ok());
  }
  // Told once a period, all of them counted, and still kept.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& l : log.Lines()) {
          if (l.severity == google::WARNING &&
              absl::StrContains(l.text, std::to_string(kVcenters) + " notifications cannot be written for now (") &&
              absl::StrContains(l.text, "key file") && !absl::StrContains(l.text, "for 0.0 s so far")) {
            return true;
          }
        }
        return false;
      },
      30s));
  // Read as stored: the row's password cannot be read without the key.
  for (int i = 0; i < kVcenters; ++i) {
    EXPECT_EQ(Scalar("SELECT json_data->>'name' FROM " + Table("VIMgrVcenterRuntime") + " WHERE uuid = $1",
                     {prefix + std::to_string(i)}),
              "initial");
  }
  EXPECT_FALSE(GivenUp(log, prefix));
  std::move(back).Invoke();
  for (int i = 0; i < kVcenters; ++i) {
    const std::string u = prefix + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return StoredName<VIMgrVcenterRuntime>("VIMgrVcenterRuntime", u) == "newest"; }, 30s))
        << u;
  }
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains(google::GLOG_INFO, "no notification waits for a condition of this host any more"); }));
  EXPECT_FALSE(GivenUp(log, prefix)) << "a change given up";
}

}  // namespace
}  // namespace kuv::runnotif_test
