// PostgreSQL stopped and started again under a running writer: the writes
// that failed because the database could not be reached are made once it
// answers again, one object's in order, the newest state last; the process
// goes on. The wait is told once a round for all the notifications held,
// however many they are, and so is giving up on those that waited too long.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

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

// The lines that contain `text`.
std::vector<std::string> Matching(const LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (l.text.find(text) != std::string::npos) out.push_back(l.text);
  }
  return out;
}

TEST_F(Restart, AnOutageWithManyNotificationsHeldIsToldOnceARoundNotOnceANotification) {
  // More than the pool has workers, so that some wait in their lines too.
  constexpr int kObjects = 600;
  static int run = 0;
  const std::string prefix = "cloudproperties-held-r" + std::to_string(++run) + "-";
  LogCapture log;
  const auto outage = std::chrono::steady_clock::now();
  pg_->Stop();
  // Each object twice, its newer state last: one cloud type, then two.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kObjects; ++i) {
      CloudProperties cp;
      cp.set_uuid(prefix + std::to_string(i));
      cp.add_cc_vtypes(CLOUD_AWS);
      if (round == 1) cp.add_cc_vtypes(CLOUD_VCENTER);
      ASSERT_TRUE(source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr).ok());
    }
  }
  // Held long enough for the wait to be told again, with all of them taken.
  const std::string waits = "notifications wait until it answers";
  EXPECT_TRUE(WaitFor([&] { return Matching(log, waits).size() >= 2 && writer_->Held() >= kObjects; }, 60s))
      << Matching(log, waits).size() << " lines, " << writer_->Held() << " held";
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;

  auto written = [&] {
    return Scalar("SELECT count(*) FROM " + Table("CloudProperties") + " WHERE uuid LIKE '" + prefix + "%'");
  };
  EXPECT_TRUE(WaitFor([&] { return written() == std::to_string(kObjects); }, 60s)) << written().value_or("?");
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_EQ(writer_->Held(), 0u);
  int newest = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto cp = StoredMessage<CloudProperties>("CloudProperties", prefix + std::to_string(i));
    newest += cp.has_value() && cp->cc_vtypes_size() == 2;
  }
  EXPECT_EQ(newest, kObjects) << "objects whose newer state is stored";

  // What was logged of the database is bounded by the rounds (and the few
  // runs under way when it went), not by the notifications held.
  std::vector<std::string> of_database = Matching(log, "database");
  EXPECT_LT(of_database.size(), 60u) << of_database.size() << " lines for " << kObjects << " objects, the first "
                                     << of_database.front();

  // The wait: a line when it began and one a round since, saying how many
  // wait; one line when the database answered again.
  const std::vector<std::string> told = Matching(log, waits);
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - outage);
  ASSERT_GE(told.size(), 2u);
  EXPECT_LE(told.size(), 1u + static_cast<size_t>(lasted.count() / 10)) << told.size() << " lines";
  // How many are held, all of them once they were announced.
  int most_held = 0;
  for (const std::string& l : told) {
    if (const size_t at = l.find(" held in all)"); at != std::string::npos) {
      most_held = std::max(most_held, std::atoi(l.c_str() + l.rfind('(', at) + 1));
    }
  }
  EXPECT_GE(most_held, kObjects);
  EXPECT_THAT(told.front(), ::testing::StartsWith("the database could not be reached ("));
  EXPECT_EQ(Matching(log, "the database answers again after").size(), 1u);
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "not written"));
}

// Notifications held longer than a writer waits for the database are
// acknowledged unwritten, and that is told a round at a time too, naming
// each of them.
TEST_F(Restart, NotificationsGivenUpInAnOutageAreToldTogether) {
  constexpr int kObjects = 50;
  std::atomic<int> acknowledged = 0;  // outlives the writer, which acknowledges
  // A worker for each, so that they all wait at once.
  Writer writer(writer_ds_, {.workers = 64,
                             .unreachable_window = std::chrono::seconds(2),
                             .wait_report_every = std::chrono::seconds(1)});
  static int run = 0;
  const std::string prefix = "cloudproperties-gaveup-r" + std::to_string(++run) + "-";
  LogCapture log;
  pg_->Stop();
  for (int i = 0; i < kObjects; ++i) {
    infra::Notification n;
    n.type = "UPDATE";
    n.table = "cloudproperties";
    n.uuid = prefix + std::to_string(i);
    auto cp = std::make_shared<CloudProperties>();
    cp->set_uuid(n.uuid);
    n.config = cp;
    writer.Dispatch(std::move(n), [&] { ++acknowledged; });
  }
  EXPECT_TRUE(WaitFor([&] { return acknowledged == kObjects; }, 60s)) << acknowledged << " acknowledged";
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  // Told within a round of the last one.
  const std::string text = "notifications not written (";
  auto given_up = [&] {
    int n = 0;
    for (const std::string& l : Matching(log, text)) n += std::atoi(l.c_str());
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return given_up() == kObjects; }, 10s)) << given_up();
  const std::vector<std::string> lines = Matching(log, text);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 4u);
  EXPECT_EQ(Matching(log, "not written").size(), lines.size()) << "a line of its own for a notification";
  EXPECT_THAT(lines, ::testing::Each(::testing::HasSubstr("the database took none of them within")));
  // Each names what the notifications met.
  EXPECT_THAT(lines, ::testing::Each(::testing::ContainsRegex("notifications not written \\(database connection failed")));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("UPDATE cloudproperties - " + prefix));
  // Each one given up is named, on its round's line or the lines that
  // follow it, none of them of unbounded length.
  std::string named;
  for (const std::string& l : Matching(log, "UPDATE cloudproperties - " + prefix)) {
    EXPECT_LT(l.size(), 4096u);
    named += l + "\n";
  }
  EXPECT_THAT(Matching(log, "given up with them ("), ::testing::Not(::testing::IsEmpty()));
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_THAT(named, ::testing::ContainsRegex("UPDATE cloudproperties - " + prefix + std::to_string(i) + "(,|\n)"))
        << "not named: " << i;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + Table("CloudProperties") + " WHERE uuid LIKE '" + prefix + "%'"), "0");
}

}  // namespace
}  // namespace kuv::runnotif_test
