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

}  // namespace
}  // namespace kuv::controller::jobmanager
