// PostgreSQL stopped and started again under a running writer: the failed
// writes are logged and acknowledged, the process goes on, and later
// notifications are written.

#include "cloud_properties.pb.h"
#include "tests/runnotifications/fixture.h"

namespace kuv::runnotif_test {
namespace {

using testing::LogCapture;
using testing::WaitFor;

class Restart : public Stack {};

TEST_F(Restart, WritesFailWhileTheDatabaseIsDownAndResumeAfterItsRestart) {
  constexpr int kObjects = 40;
  auto announce = [](int i) {
    CloudProperties cp;
    cp.set_uuid("cloudproperties-restart-" + std::to_string(i));
    cp.add_cc_vtypes(CLOUD_VCENTER);
    return source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true);
  };
  LogCapture log;
  for (int i = 0; i < kObjects / 2; ++i) ASSERT_TRUE(announce(i).ok());
  pg_->Stop();
  for (int i = kObjects / 2; i < kObjects; ++i) ASSERT_TRUE(announce(i).ok());
  // Every notification is taken and acknowledged, the failures logged.
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "database connection failed"));

  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(announce(i).ok());
  EXPECT_TRUE(WaitFor(
      [] {
        return Scalar("SELECT count(*) FROM " + Table("CloudProperties") +
                      " WHERE uuid LIKE 'cloudproperties-restart-%'") == std::to_string(kObjects);
      },
      60s));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

}  // namespace
}  // namespace kuv::runnotif_test
