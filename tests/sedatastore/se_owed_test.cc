// What an SE record owes its SE and when it lets go of it: a change made
// without a row, or a file's change, is kept until the SE shows it read it
// (a version it reports past it, a Get of what it names made after it was
// written, a Sync), never because it was written; what a new stream is told
// comes in the order of the notes' versions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/sedatastore/se.h"

namespace kuv::controller::sedatastore {
namespace {

std::unique_ptr<Se> MakeSe() {
  ServiceEngine pb;
  pb.set_uuid("se-1");
  pb.set_cloud_uuid("cloud-1");
  pb.set_tenant_uuid("admin");
  auto se = Se::Make(&pb);
  EXPECT_TRUE(se.ok()) << se.status();
  return std::move(*se);
}

// A notification as the SE is sent it.
NotificationPtr Sent(const std::string& table, const std::string& uuid, int64_t version) {
  auto n = std::make_unique<SeDatastoreNotification>();
  n->set_version(version);
  n->set_table(table);
  n->set_uuid(uuid);
  return Seal(std::move(n));
}
NotificationPtr FileNotice(const std::string& name) {
  auto n = std::make_unique<SeDatastoreNotification>();
  n->set_filename(name);
  return Seal(std::move(n));
}

// What a stream registered at version in generation 1 would be told, as
// "table/uuid@after" or "file:name@after".
std::vector<std::string> Told(Se& se, int64_t version, uint64_t generation = 1) {
  std::vector<std::string> out;
  for (const Se::Missed& m : se.MissedSince(version, generation)) {
    out.push_back(m.notification->has_filename()
                      ? "file:" + m.notification->filename() + "@" + std::to_string(m.after)
                      : m.notification->table() + "/" + m.notification->uuid() + "@" + std::to_string(m.after));
  }
  return out;
}

// A pool changed without a row at version 10 of generation 1, then what
// the SE does, and whether it still owes it.
struct Shown {
  const char* name;
  void (*act)(Se&);
  bool still_owed;
  int64_t told_after = 10;  // where a new stream is told it, when owed
};

class SeOwed : public ::testing::TestWithParam<Shown> {};

TEST_P(SeOwed, AChangeWithoutARowIsLetGoOnlyWhenShownRead) {
  std::unique_ptr<Se> se = MakeSe();
  se->NoteChangeWithoutRow("pool", "pool-p", 10, 1);
  ASSERT_TRUE(se->Owes());
  GetParam().act(*se);
  EXPECT_EQ(se->Owes(), GetParam().still_owed);
  EXPECT_EQ(Told(*se, 0), GetParam().still_owed
                              ? std::vector<std::string>{"pool/pool-p@" + std::to_string(GetParam().told_after)}
                              : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeOwed,
    ::testing::Values(
        Shown{"WrittenAlone", [](Se& se) { se.Written(Sent("pool", "pool-p", 10)); }, true},
        Shown{"ReportedItsVersion", [](Se& se) { se.ReportedVersion(10, 1); }, true},
        Shown{"ReportedAVersionPastIt", [](Se& se) { EXPECT_TRUE(se.ReportedVersion(11, 1)); }, false},
        Shown{"ReportedPastItInAnotherLoad", [](Se& se) { se.ReportedVersion(500, 2); }, true},
        Shown{"GetAfterTheWrite",
              [](Se& se) {
                se.Written(Sent("pool", "pool-p", 10));
                EXPECT_TRUE(se.GetAnswered("pool", "pool-p", 10, se.WriteMark()));
              },
              false},
        Shown{"GetBegunBeforeTheWrite",
              [](Se& se) {
                const uint64_t mark = se.WriteMark();
                se.Written(Sent("pool", "pool-p", 10));
                se.GetAnswered("pool", "pool-p", 10, mark);
              },
              true},
        Shown{"GetAtAnOlderVersion",
              [](Se& se) {
                se.Written(Sent("pool", "pool-p", 10));
                se.GetAnswered("pool", "pool-p", 9, se.WriteMark());
              },
              true},
        Shown{"GetOfAnotherObject",
              [](Se& se) {
                se.Written(Sent("pool", "pool-p", 10));
                se.GetAnswered("pool", "pool-q", 10, se.WriteMark());
              },
              true},
        Shown{"AnEarlierStateWritten",
              [](Se& se) {
                se.Written(Sent("pool", "pool-p", 9));
                se.GetAnswered("pool", "pool-p", 10, se.WriteMark());
              },
              true},
        Shown{"MadeAgainAfterTheWrite",
              [](Se& se) {
                se.Written(Sent("pool", "pool-p", 10));
                const uint64_t mark = se.WriteMark();
                se.NoteChangeWithoutRow("pool", "pool-p", 12, 1);
                se.GetAnswered("pool", "pool-p", 12, mark);
              },
              true, 12},
        Shown{"Synced", [](Se& se) { se.ForgetOwed(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files are told until a version past their change is reported, whatever
// was written, and make no owed record; what a stream is told comes in the
// order of the versions, a stream at a version past a note letting it go.
TEST(SeOwedFiles, FilesAreKeptUntilShownReadAndToldInTheOrderOfVersions) {
  std::unique_ptr<Se> se = MakeSe();
  const NotificationPtr geo = FileNotice("/var/lib/geo.db");
  se->NoteFileChanged(geo, 7, 1);
  se->NoteChangeWithoutRow("virtualservicese", "vs-x", 5, 1);
  se->NoteChangeWithoutRow("pool", "pool-p", 9, 1);
  EXPECT_EQ(Told(*se, 0), (std::vector<std::string>{"virtualservicese/vs-x@5", "file:/var/lib/geo.db@7",
                                                    "pool/pool-p@9"}));
  se->Written(geo);
  EXPECT_EQ(Told(*se, 6), (std::vector<std::string>{"file:/var/lib/geo.db@7", "pool/pool-p@9"}));
  EXPECT_TRUE(se->ReportedVersion(10, 1));
  EXPECT_FALSE(se->Owes());
  EXPECT_TRUE(Told(*se, 0).empty());
  // A file alone is owed to the streams, not to the record.
  se->NoteFileChanged(geo, 12, 1);
  EXPECT_FALSE(se->Owes());
  EXPECT_EQ(Told(*se, 12), std::vector<std::string>{"file:/var/lib/geo.db@12"});
}

}  // namespace
}  // namespace kuv::controller::sedatastore
