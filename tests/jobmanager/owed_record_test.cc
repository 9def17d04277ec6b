// The lease store's record of a kept write: what one run packs another run
// reads back whole, and a record that is not one (cut short, another
// format, bytes after it, a length beyond it) reads as none, so that it
// proves nothing.
#include <gtest/gtest.h>

#include <string>

#include "controller/jobmanager/job_claims.h"

namespace kuv::controller::jobmanager {
namespace {

OwedOutcome Owed(bool rearm) {
  OwedOutcome o;
  o.node = std::string("node:1\n\0x", 9);  // any text a worker uuid holds
  o.run = "run-7";
  o.as_read.set_uuid("job-1");
  o.as_read.set_expires_at("2026-06-01 12:00:00");
  o.as_read.add_subjobs()->set_expires_at("2026-06-01 12:00:00");
  if (rearm) {
    o.result = o.as_read;
    o.result->set_expires_at("2026-06-01 13:00:00");
    o.result->mutable_subjobs(0)->set_expires_at("2026-06-01 13:00:00");
  }
  return o;
}

TEST(OwedRecord, ReadsBackWhatWasPacked) {
  for (bool rearm : {true, false}) {
    SCOPED_TRACE(rearm);
    const OwedOutcome o = Owed(rearm);
    std::optional<OwedOutcome> back = UnpackOwed(PackOwed(o));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->node, o.node);
    EXPECT_EQ(back->run, o.run);
    EXPECT_EQ(back->as_read.SerializePartialAsString(), o.as_read.SerializePartialAsString());
    ASSERT_EQ(back->result.has_value(), rearm);
    if (rearm) EXPECT_EQ(back->result->expires_at(), "2026-06-01 13:00:00");
  }
}

TEST(OwedRecord, ATextThatIsNoRecordReadsAsNone) {
  const std::string packed = PackOwed(Owed(true));
  for (const std::string& text :
       {std::string(), packed.substr(0, packed.size() - 1), packed + "x", "5:owed2" + packed.substr(7),
        std::string("99999999999:owed1"), std::string("5:owed1") + "1:n" + "1:r" + "5:rearm" + "3:abc" + "9:abc",
        std::string("5:owed1") + "1:n" + "1:r" + "4:what" + "0:" + "0:", std::string("-1:owed1")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UnpackOwed(text).has_value());
  }
}

// The field a record is kept under names its entry, its run and its due
// time, whatever bytes they hold: records of two runs, or of two due times,
// of one entry never share one, and the fields of one entry begin with its
// prefix, which no other entry's field does (one whose uuid only extends
// it among them).
TEST(OwedRecord, EachRunAndDueTimeOfAnEntryHasAFieldOfItsOwn) {
  const OwedClaim claim{"job-1", std::string("node:1\n\0x", 9), "run-7", "2026-06-01 12:00:00"};
  const std::string field = OwedField(claim);
  std::optional<OwedClaim> back = ParseOwedField(field);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entry, claim.entry);
  EXPECT_EQ(back->node, claim.node);
  EXPECT_EQ(back->run, claim.run);
  EXPECT_EQ(back->due, claim.due);
  EXPECT_TRUE(field.starts_with(OwedFieldPrefix("job-1")));
  struct Row {
    const char* name;
    OwedClaim other;
  };
  for (const Row& r : {Row{"another run", {"job-1", claim.node, "run-8", claim.due}},
                       Row{"another worker", {"job-1", "node:2", "run-7", claim.due}},
                       Row{"another due time", {"job-1", claim.node, "run-7", "2026-06-01 13:00:00"}},
                       Row{"an entry whose uuid extends it", {"job-10", claim.node, "run-7", claim.due}}}) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(OwedField(r.other), field);
    if (r.other.entry != claim.entry) EXPECT_FALSE(OwedField(r.other).starts_with(OwedFieldPrefix("job-1")));
  }
  // An older build's field (the entry's uuid alone) and other texts are no
  // field of this form.
  for (const std::string& text : {std::string("job-1"), std::string(), field.substr(0, field.size() - 1), field + "x"}) {
    EXPECT_FALSE(ParseOwedField(text).has_value()) << text;
  }
}

// Due times compare as times in the job table's form, and otherwise only as
// the same text.
TEST(OwedRecord, DueTimesCompareAsTimes) {
  EXPECT_TRUE(DueNotLater("2026-06-01 12:00:00", "2026-06-01 12:00:00"));
  EXPECT_TRUE(DueNotLater("2026-06-01 11:59:59", "2026-06-01 12:00:00"));
  EXPECT_FALSE(DueNotLater("2026-06-01 12:00:01", "2026-06-01 12:00:00"));
  EXPECT_TRUE(DueNotLater("some text", "some text"));
  EXPECT_FALSE(DueNotLater("some text", "2026-06-01 12:00:00"));
}

}  // namespace
}  // namespace kuv::controller::jobmanager
