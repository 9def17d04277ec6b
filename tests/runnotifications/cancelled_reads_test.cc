// A save's read of the stored row cancelled by the server, through the
// stack's writer: by an operator (pg_cancel_backend) or by the server's
// statement_timeout. The read's failure is the save's, tried again once it
// passes: the change of a whole object and that of a runtime half (which
// needs the stored object to write into) reach the row, nothing is given
// up, and no object is taken for one that is not stored.
//
// A gate on the table's reads (tests/support/read_gate.h) makes reads of
// the chosen rows sleep while the test wants them to (the read comes first
// in its save's transaction).

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "se.pb.h"
#include "se_runtime.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_gate.h"
#include "tests/support/refusals.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class CancelledReads : public Stack {
 protected:
  void TearDown() override {
    Sql(testing::OpenGateSql());
    Sql(testing::NoReadGateSql(Table("ServiceEngine")));
    std::string e;
    pg_->RunSql("ALTER ROLE kuv RESET statement_timeout", &e, "", "postgres");
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  }

  static void Gate(const std::string& pattern, int sleep_ms) { Sql(testing::GateSleepSql(pattern, sleep_ms)); }
  static int Sleeping() { return std::stoi(Scalar(testing::SleepingSql()).value_or("-1")); }

  static std::string SeName(const std::string& uuid) {
    auto m = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
    return m ? m->name() : "";
  }
  static std::string SeOnlineSince(const std::string& uuid) {
    auto m = Stored("ServiceEngine", uuid);
    auto ext = m == nullptr ? nullptr : m->ProtobufExtension();
    if (ext == nullptr) return "";
    const auto* f = ext->GetDescriptor()->FindFieldByName("online_since");
    return f == nullptr ? "[" + ext->GetDescriptor()->full_name() + ": " + ext->ShortDebugString() + "]"
                        : ext->GetReflection()->GetString(*ext, f);
  }
};

// Each form of cancel, for a whole object's change and for a runtime
// half's: while the first read of each save sleeps it is cancelled, and the
// change is written all the same, with nothing given up.
TEST_F(CancelledReads, AReadCancelledByTheServerIsTriedAgainNotTakenForAnEmptyRow) {
  struct Case {
    const char* name;
    bool timeout;  // else an operator's cancel
    bool half;     // the runtime half only, else the whole object
  };
  const std::vector<Case> cases = {
      {"pg_cancel_backend, the whole object", false, false},
      {"pg_cancel_backend, a runtime half", false, true},
      {"statement_timeout, the whole object", true, false},
      {"statement_timeout, a runtime half", true, true},
  };
  Sql(testing::ReadGateSql(Table("ServiceEngine")));
  constexpr int kObjects = 5;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const std::string prefix = "serviceengine-cancelled-read-" + std::to_string(++serial) + "-";
    std::vector<std::string> uuids;
    for (int i = 0; i < kObjects; ++i) uuids.push_back(prefix + std::to_string(i));
    for (const std::string& uuid : uuids) {
      ServiceEngine se;
      se.set_uuid(uuid);
      se.set_name("initial");
      ServiceEngineRuntime rt;
      rt.set_uuid(uuid);
      rt.set_online_since("initial");
      ASSERT_TRUE(Insert(se, &rt).ok());
    }
    if (c.timeout) {
      // Every session of the worker's user from now on; its open ones end
      // (the writer connects again).
      std::string e;
      ASSERT_TRUE(pg_->RunSql("ALTER ROLE kuv SET statement_timeout = 300", &e, "", "postgres")) << e;
      ASSERT_TRUE(pg_->RunSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kuv' AND "
                              "pid <> pg_backend_pid()",
                              &e, "", "postgres"))
          << e;
      Gate(prefix + "%", 1000);
    } else {
      Gate(prefix + "%", 120000);
    }
    for (const std::string& uuid : uuids) {
      if (c.half) {
        ServiceEngineRuntime rt;
        rt.set_uuid(uuid);
        rt.set_online_since("newest");
        ASSERT_TRUE(source_->Announce("serviceengine", uuid, nullptr, &rt).ok());
      } else {
        ServiceEngine se;
        se.set_uuid(uuid);
        se.set_name("newest");
        ASSERT_TRUE(source_->Announce("serviceengine", uuid, &se, nullptr).ok());
      }
    }
    if (c.timeout) {
      // Each read sleeps past the time-out until the gate opens.
      EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, "statement timeout"); }, 30s));
    } else {
      for (int cancelled = 0; cancelled < kObjects;) {
        ASSERT_TRUE(WaitFor([] { return Sleeping() > 0; }, 30s)) << "no read sleeps";
        const int now = Sleeping();
        Sql(testing::CancelSleepingSql());
        cancelled += now;
      }
    }
    Sql(testing::OpenGateSql());
    // A try that began its read before the gate opened sleeps on: cancelled too.
    if (!c.timeout) Sql(testing::CancelSleepingSql());
    if (c.timeout) {
      std::string e;
      ASSERT_TRUE(pg_->RunSql("ALTER ROLE kuv RESET statement_timeout", &e, "", "postgres")) << e;
    }
    for (const std::string& uuid : uuids) {
      if (c.half) {
        EXPECT_TRUE(WaitFor([&] { return SeOnlineSince(uuid) == "newest"; }, 30s)) << uuid << ": "
                                                                                    << SeOnlineSince(uuid);
        EXPECT_EQ(SeName(uuid), "initial");
      } else {
        EXPECT_TRUE(WaitFor([&] { return SeName(uuid) == "newest"; }, 30s)) << uuid << ": " << SeName(uuid);
      }
    }
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, prefix)) << "a change given up";
    EXPECT_FALSE(log.Contains(google::GLOG_INFO, "no stored object to write it into")) << "taken for no row";
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "the database refused ")) << "the refusals were not told";
  }
}

}  // namespace
}  // namespace kuv::runnotif_test
