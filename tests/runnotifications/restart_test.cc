// PostgreSQL stopped and started again under a running writer: the writes
// that failed because the database could not be reached are made once it
// answers again, one object's in order, the newest state last; the process
// goes on.

#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using testing::LogCapture;
using testing::WaitFor;

class Restart : public Stack {};

TEST_F(Restart, ChangesAnnouncedWhileTheDatabaseIsDownAreWrittenAfterItsRestart) {
  constexpr int kObjects = 40;
  constexpr int kRounds = 4;
  // Round r of object i stores r + 1 cloud types.
  auto announce = [](int i, int round) {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-restart-" + std::to_string(i));
    for (int t = 0; t <= round; ++t) cp.add_cc_vtypes(t % 2 == 0 ? CLOUD_VCENTER : CLOUD_AWS);
    return source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, round == 0);
  };
  auto current = [] {
    int n = 0;
    for (int i = 0; i < kObjects; ++i) {
      auto cp = StoredMessage<CloudProperties>("CloudProperties", "cloudproperties-restart-" + std::to_string(i));
      if (cp.has_value() && cp->cc_vtypes_size() == kRounds) ++n;
    }
    return n;
  };
  LogCapture log;
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(i, 0).ok());
  ASSERT_TRUE(WaitFor([] {
    return Scalar("SELECT count(*) FROM " + Table("CloudProperties") +
                  " WHERE uuid LIKE 'cloudproperties-restart-%'") == std::to_string(kObjects);
  }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  pg_->Stop();
  // 120 announcements while the database is down, every object changed
  // three times.
  for (int round = 1; round < kRounds; ++round) {
    for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(i, round).ok());
  }
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the database could not be reached"); }, 30s));

  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  // Nothing announced again: the held writes reach the database.
  EXPECT_TRUE(WaitFor(current, 60s)) << current() << " of " << kObjects << " current";
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "not written"));
}

}  // namespace
}  // namespace kuv::runnotif_test
