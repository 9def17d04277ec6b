// PostgreSQL stopped and started again under a running writer: the writes
// that failed because the database could not be reached are made once it
// answers again, one object's in order, the newest state last; the process
// goes on. The wait is told once a round for all the notifications held,
// however many they are, and none is given up however long it lasts.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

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

// A notification of `uuid` whose cloud properties hold `types` cloud types.
infra::Notification CloudTypes(const std::string& uuid, int types) {
  infra::Notification n;
  n.type = "UPDATE";
  n.table = "cloudproperties";
  n.uuid = uuid;
  auto cp = std::make_shared<CloudProperties>();
  cp->set_uuid(uuid);
  for (int t = 0; t < types; ++t) cp->add_cc_vtypes(t % 2 == 0 ? CLOUD_VCENTER : CLOUD_AWS);
  n.config = cp;
  return n;
}

// However long the database stays away, no change is acknowledged
// unwritten: every one waits, holding no worker (far more objects than
// workers), and once the database answers every object's row holds its
// newest state. The wait is told once a round with how many wait.
TEST_F(Restart, ChangesAreKeptHoweverLongTheDatabaseStaysAway) {
  constexpr int kObjects = 200;
  constexpr int kStates = 3;
  std::atomic<int> acknowledged = 0;  // outlives the writer
  Writer writer(writer_ds_, {.workers = 4, .wait_report_every = std::chrono::seconds(2)});
  static int run = 0;
  const std::string prefix = "cloudproperties-kept-r" + std::to_string(++run) + "-";
  LogCapture log;
  pg_->Stop();
  const auto outage = std::chrono::steady_clock::now();
  for (int state = 1; state <= kStates; ++state) {
    for (int i = 0; i < kObjects; ++i) {
      writer.Dispatch(CloudTypes(prefix + std::to_string(i), state), [&] { ++acknowledged; });
    }
  }
  // Longer than a writer waited for the database before it gave changes up
  // by a count of runs; told again a round at a time meanwhile.
  const std::string waits = "notifications wait until it answers";
  EXPECT_TRUE(WaitFor([&] { return Matching(log, waits).size() >= 3; }, 60s)) << Matching(log, waits).size();
  while (std::chrono::steady_clock::now() - outage < 15s) std::this_thread::sleep_for(100ms);
  // The kept changes hold no worker: a notification that needs no database
  // runs at once beside them.
  std::atomic<bool> other_done = false;
  infra::Notification other;
  other.type = "UPDATE";
  other.table = "kuvtestunregistered";
  other.uuid = prefix + "other";
  writer.Dispatch(std::move(other), [&] { other_done = true; });
  EXPECT_TRUE(WaitFor([&] { return other_done.load(); }, 10s)) << "no worker free while changes wait";
  // Only those a later state of their object stands for (merged into it).
  EXPECT_EQ(static_cast<uint64_t>(acknowledged.load()), writer.Merged()) << "acknowledged while the database was away";
  EXPECT_GE(writer.Held(), static_cast<size_t>(kObjects));
  const std::vector<std::string> told = Matching(log, waits);
  ASSERT_FALSE(told.empty());
  EXPECT_THAT(told.back(), ::testing::ContainsRegex("\\): [1-9][0-9]* notifications wait until it answers"));
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - outage);
  EXPECT_LE(told.size(), 2u + static_cast<size_t>(lasted.count() / 2)) << "a line a round, not one a notification";

  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
  EXPECT_TRUE(WaitFor([&] { return acknowledged == kObjects * kStates; }, 60s)) << acknowledged << " acknowledged";
  int newest = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto cp = StoredMessage<CloudProperties>("CloudProperties", prefix + std::to_string(i));
    newest += cp.has_value() && cp->cc_vtypes_size() == kStates;
  }
  EXPECT_EQ(newest, kObjects) << "objects whose newest state is stored";
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "not written"));
}

// A writer that stops while changes wait for the database acknowledges none
// of them: their tasks stay owed to the next run, which writes them.
TEST_F(Restart, AStopWhileTheDatabaseIsAwayLeavesTheKeptChangesUnacknowledged) {
  constexpr int kObjects = 20;
  std::atomic<int> acknowledged = 0;  // outlives the writer
  static int run = 0;
  const std::string prefix = "cloudproperties-stop-r" + std::to_string(++run) + "-";
  LogCapture log;
  pg_->Stop();
  {
    Writer writer(writer_ds_, {.workers = 4});
    for (int i = 0; i < kObjects; ++i) {
      writer.Dispatch(CloudTypes(prefix + std::to_string(i), 1), [&] { ++acknowledged; });
    }
    ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, "the database could not be reached"); }, 30s));
    // Every one has met the database away and waits for it.
    ASSERT_TRUE(WaitFor([&] { return writer.WaitingOnDatabase() == kObjects; }, 30s)) << writer.WaitingOnDatabase();
    EXPECT_EQ(writer.Held(), static_cast<size_t>(kObjects));
  }
  EXPECT_EQ(acknowledged, 0) << "acknowledged unwritten at the stop";
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "left unacknowledged for the next run"));
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;
}

}  // namespace
}  // namespace kuv::runnotif_test
