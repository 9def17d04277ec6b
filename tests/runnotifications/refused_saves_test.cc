// Saves the database refuses, through a writer on the running stack: a
// refusal that passes (a cancelled statement, a deadlock, a serialization
// failure, a database read-only for a moment, a full volume, a relation
// missing: every state of the server) keeps the change, which is
// written once it passes, the refusals told of together; a
// refusal for good gives the change up with one line naming the object and
// the refusal. A vCenter's completed discovery is told only once its row
// holds it.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "rpc_common.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/refusals.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class RefusedSaves : public OwnWriter {
 protected:
  // Writes of rows of `table` whose uuid is LIKE `pattern` refused while
  // Refuse holds (tests/support/refusals.h).
  void RefuseOn(const std::string& table, const std::string& pattern) {
    Sql(testing::RefusalTriggerSql(table, pattern));
    cleanup_.push_back(testing::DropRefusalTriggerSql(table));
  }
  static void Refuse(const std::string& code, bool sleep = false) { Sql(testing::RefuseSql(code, sleep)); }
  static void Accept() { Sql(testing::AcceptSql()); }
  static int Tries() {
    auto n = Scalar(testing::RefusedTriesSql());
    return n.has_value() ? std::stoi(*n) : -1;
  }
  // Switches the whole server to read-only transactions, or back.
  static void ReadOnly(bool on) {
    std::string e;
    ASSERT_TRUE(pg_->RunSql(testing::ReadOnlySql(on), &e, "", "postgres")) << e;
    ASSERT_TRUE(pg_->RunSql("SELECT pg_reload_conf()", &e, "", "postgres")) << e;
    // A new session sees it once the server has read its settings again.
    ASSERT_TRUE(WaitFor([&] { return Scalar("SHOW default_transaction_read_only") == (on ? "on" : "off"); }));
  }

  // The lines that tell of notifications the database refused for now:
  // when such a wait begins (at warning level), and when it ends.
  static int RefusedLines(const testing::LogCapture& log) {
    int n = 0;
    for (const auto& l : log.Lines()) {
      n += l.severity == google::WARNING && absl::StrContains(l.text, "the database refused ") &&
           absl::StrContains(l.text, " notifications for now (");
    }
    return n;
  }
  static bool RefusalsOver(const testing::LogCapture& log) {
    return log.Contains(google::GLOG_INFO, "no notification waits for a refusal of the database any more, after ");
  }
};

// Each refusal that passes: while it lasts the object's change is kept
// (tried again, never given up, named once); once it passes the row holds
// the newest change announced, and nothing is acknowledged unwritten.
TEST_F(RefusedSaves, ARefusalThatPassesKeepsTheChangeUntilItIsWritten) {
  struct Row {
    const char* name;
    const char* code;  // "" for the read-only server
    bool cancelled = false;
    int objects = 1;
  };
  const std::vector<Row> rows = {
      {"a statement cancelled (its time-out)", "57014"},
      {"a statement an operator cancels (pg_cancel_backend)", "57014", true},
      {"a deadlock", "40P01"},
      {"a serialization failure", "40001"},
      {"the table's volume full for a moment", "53100"},
      {"a relation missing for a moment (a restore under way)", "42P01"},
      {"a statement's memory refused for a moment", "53200"},
      {"the database read-only for a moment", "", false, 20},
  };
  Use({.workers = 4});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    const std::string prefix = "serviceengine-refused-" + Run() + "-" + std::string(row.code) + "-" +
                               std::to_string(row.cancelled) + "-";
    std::vector<std::string> uuids;
    for (int i = 0; i < row.objects; ++i) uuids.push_back(prefix + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(CreateServiceEngines(uuids));
    if (*row.code != '\0') {
      RefuseOn(Table("ServiceEngine"), prefix + "%");
      Refuse(row.code, row.cancelled);
    } else {
      ASSERT_NO_FATAL_FAILURE(ReadOnly(true));
    }
    for (const std::string& uuid : uuids) {
      ServiceEngine older = Se(uuid, "older");
      ASSERT_TRUE(source_->Announce("serviceengine", uuid, &older, nullptr).ok());
      ServiceEngine newest = Se(uuid, "newest");
      ASSERT_TRUE(source_->Announce("serviceengine", uuid, &newest, nullptr).ok());
    }
    if (row.cancelled) {
      ASSERT_TRUE(WaitFor([] { return Scalar(testing::SleepingSql()) == "1"; })) << "the save never reached its statement";
      Accept();  // its next try goes through
      Sql(testing::CancelSleepingSql());
    }
    EXPECT_TRUE(WaitFor([&] { return RefusedLines(log) >= 1; })) << "the refusal was not told";
    if (!row.cancelled) {
      // Tried again while the refusal lasts, and still kept.
      const int tries = Tries();
      if (*row.code != '\0') EXPECT_TRUE(WaitFor([&] { return Tries() >= tries + 2; }));
      for (const std::string& uuid : uuids) EXPECT_EQ(SeName(uuid), "initial") << uuid;
      EXPECT_GT(local_->Held(), 0u);
      if (*row.code != '\0') {
        Accept();
      } else {
        ASSERT_NO_FATAL_FAILURE(ReadOnly(false));
      }
    }
    for (const std::string& uuid : uuids) {
      EXPECT_TRUE(WaitFor([&] { return SeName(uuid) == "newest"; }, 20s)) << uuid << " holds " << SeName(uuid);
    }
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_EQ(local_->Held(), 0u);
    // Told when the wait began and when it ended, not once a notification;
    // never given up.
    EXPECT_TRUE(WaitFor([&] { return RefusalsOver(log); }));
    EXPECT_LE(RefusedLines(log), 2) << "told for each notification";
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, prefix));
  }
}

// A refusal that lasts (the database read-only for a while) is told as a
// wait for held rows is: when it begins, once a period with the number of
// notifications it keeps waiting, and when it ends; the changes are
// written then.
TEST_F(RefusedSaves, ARefusalThatLastsIsToldWhenItBeginsOnceAPeriodAndWhenItEnds) {
  constexpr int kObjects = 20;
  Use({.workers = 4, .wait_report_every = std::chrono::seconds(1)});
  const std::string prefix = "serviceengine-refused-lasting-" + Run() + "-";
  std::vector<std::string> uuids;
  for (int i = 0; i < kObjects; ++i) uuids.push_back(prefix + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(CreateServiceEngines(uuids));
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(ReadOnly(true));
  for (const std::string& uuid : uuids) {
    ServiceEngine m = Se(uuid, "newest");
    ASSERT_TRUE(source_->Announce("serviceengine", uuid, &m, nullptr).ok());
  }
  // Every period, with all of them counted.
  auto periods = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) {
      n += l.severity == google::WARNING &&
           absl::StrContains(l.text, "the database refused " + std::to_string(kObjects) + " notifications for now (") &&
           !absl::StrContains(l.text, "for 0.0 s so far");
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return periods() >= 3; }, 30s)) << periods();
  EXPECT_FALSE(RefusalsOver(log));
  for (const std::string& uuid : uuids) EXPECT_EQ(SeName(uuid), "initial") << uuid;
  ASSERT_NO_FATAL_FAILURE(ReadOnly(false));
  for (const std::string& uuid : uuids) {
    EXPECT_TRUE(WaitFor([&] { return SeName(uuid) == "newest"; }, 20s)) << uuid << " holds " << SeName(uuid);
  }
  EXPECT_TRUE(WaitFor([&] { return RefusalsOver(log); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  // One line began the wait.
  int begun = 0;
  for (const auto& l : log.Lines()) {
    begun += l.severity == google::WARNING && absl::StrContains(l.text, " notifications for now (") &&
             absl::StrContains(l.text, "for 0.0 s so far");
  }
  EXPECT_EQ(begun, 1);
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, prefix));
}

// A refusal of the change's own data (a constraint, a value the column
// cannot hold, a row too large): the change is given up at once, with one
// line naming the object and the refusal; it is not tried again.
TEST_F(RefusedSaves, ARefusalForGoodGivesTheChangeUpNamingTheObject) {
  Use({.workers = 4});
  for (const char* code : {"23514", "22001", "54000"}) {
    SCOPED_TRACE(code);
    testing::LogCapture log;
    const std::string uuid = "serviceengine-refused-for-good-" + Run() + "-" + code;
    ASSERT_NO_FATAL_FAILURE(CreateServiceEngines({uuid}));
    RefuseOn(Table("ServiceEngine"), uuid);
    Refuse(code);
    ServiceEngine m = Se(uuid, "refused");
    ASSERT_TRUE(source_->Announce("serviceengine", uuid, &m, nullptr).ok());
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    EXPECT_EQ(local_->Held(), 0u);
    EXPECT_EQ(Tries(), 1);
    EXPECT_EQ(SeName(uuid), "initial");
    int given_up = 0;
    for (const auto& l : log.Lines()) {
      given_up += l.severity == google::GLOG_ERROR &&
                  absl::StrContains(l.text, "notification UPDATE serviceengine - " + uuid + " given up: ") &&
                  absl::StrContains(l.text, "refused by the test");
    }
    EXPECT_EQ(given_up, 1);
    EXPECT_EQ(RefusedLines(log), 0);
  }
}

// A vCenter whose discovery completed, its row's write refused for now:
// the network manager is not told of the completion until the row holds
// it, and then once.
TEST_F(RefusedSaves, ACompletedDiscoveryIsToldOnceItsRowIsStored) {
  Use({.workers = 4});
  testing::LogCapture log;
  const std::string uuid = "vimgrvcenter-refused-" + Run();
  const std::string cloud = "cloud-refused-" + Run();
  ASSERT_TRUE(InsertVcenterCloud(cloud).ok());
  VIMgrVcenterRuntime vc = Vcenter(uuid, cloud, VCENTER_DISCOVERY_ONGOING);
  ASSERT_TRUE(source_->Announce("vimgrvcenter", uuid, nullptr, &vc, true).ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("VIMgrVcenterRuntime", uuid) != nullptr; }));
  ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  standin_->Clear();
  auto calls = [&] {
    int n = 0;
    for (const auto& r : standin_->Records("NetworkMgrService", "VcenterDiscoveryComplete")) {
      RPCRequest req;
      if (r.As(&req) && req.uuid() == cloud) ++n;
    }
    return n;
  };
  auto stored_state = [&] {
    auto m = StoredMessage<VIMgrVcenterRuntime>("VIMgrVcenterRuntime", uuid);
    return m ? static_cast<int>(m->inventory_state()) : -1;
  };

  RefuseOn(Table("VIMgrVcenterRuntime"), uuid);
  Refuse("40001");
  vc.set_inventory_state(VCENTER_DISCOVERY_COMPLETE);
  ASSERT_TRUE(source_->Announce("vimgrvcenter", uuid, nullptr, &vc).ok());
  ASSERT_TRUE(WaitFor([&] { return Tries() >= 3; })) << "the write was not tried again";
  // Three tries of its write: a call sent before them would be in by now.
  EXPECT_EQ(calls(), 0) << "told of a completion its row does not hold";
  EXPECT_EQ(stored_state(), VCENTER_DISCOVERY_ONGOING);
  Accept();
  EXPECT_TRUE(WaitFor([&] { return calls() == 1; }));
  EXPECT_EQ(stored_state(), VCENTER_DISCOVERY_COMPLETE);
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  EXPECT_EQ(calls(), 1);
}

}  // namespace
}  // namespace kuv::runnotif_test
