// The capture progress of a virtual service, summed over the progress
// records its SEs write, read through the stand-in mounts.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "fixture.h"
#include "se_group.pb.h"
#include "utils/debug_se_utils.h"

namespace kuv::capture_test {
namespace {

TEST(CapturePercent, PacketTotalsElseWholeDurations) {
  struct Case {
    uint64_t captured, configured;
    uint32_t duration;
    int64_t elapsed;
    uint64_t want;
  };
  const Case cases[] = {
      {150, 200, 10, 5, 75},       // two SEs at 50/100 and 100/100
      {101, 100, 0, 0, 101},       // packet totals may pass 100
      {0, 100, 10, 3600, 0},       // totals rule even when time is up
      {0, 0, 0, 999999, 0},        // neither totals nor duration
      {0, 0, 10, 599, 0},          // within the first duration
      {0, 0, 10, 900, 0},          // 15 minutes of 10: one whole duration
      {0, 0, 10, 1199, 0},         //
      {0, 0, 10, 1200, 100},       // 20 minutes: two whole durations
      {0, 0, 10, 1'800'000'000, 100},  // no start time read: elapsed is the clock
      {0, 0, 10, -60, 0},          // a start time in the future
      // Elapsed times that a scaled comparison would overflow.
      {0, 0, 1, 9'223'372'036'000'000'000, 100},
      {0, 0, 1, INT64_MAX, 100},
      {0, 0, 1, INT64_MIN, 0},
      // Beyond the reply's 32 bits: the reply holds the most it can, not
      // the low bits (4 %), so the capture counts as complete.
      {42'949'673, 1, 0, 0, 4'294'967'300},
      {42'949'672, 1, 0, 0, 4'294'967'200},
      {UINT32_MAX, 1, 10, 0, uint64_t{UINT32_MAX} * 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.captured << "/" << c.configured << " duration " << c.duration << " elapsed "
                                    << c.elapsed);
    EXPECT_EQ(utils::CapturePercent(c.captured, c.configured, c.duration, c.elapsed), c.want);
    utils::CaptureTotals totals;
    totals.captured = c.captured;
    totals.configured = c.configured;
    DebugVirtualServiceCaptureProgress p;
    utils::FillCaptureProgress(totals, c.duration, c.elapsed, &p);
    EXPECT_EQ(p.progress_percent(), std::min<uint64_t>(c.want, UINT32_MAX));
  }
}

// An SE's record holds its start time as unsigned seconds; at 2^63 and
// above it reads as a time long before the epoch, so a time-bound capture
// is complete (and merged), never 0 % for ever.
TEST(CaptureTotals, StartTimesAtOrAbove2To63AreLongPast) {
  const int64_t now = 1'767'225'600;
  struct Case {
    uint64_t start;
    uint32_t duration;
    uint32_t want;
  };
  const Case cases[] = {
      {uint64_t{1} << 63, 1, 100},
      {(uint64_t{1} << 63) + 1'000'000'000'000, 1, 100},
      {(uint64_t{1} << 63) + 1'000'000'000'000, 10, 100},
      {UINT64_MAX, 10, 100},
      {static_cast<uint64_t>(now) - 1200, 10, 100},
      {static_cast<uint64_t>(now) - 900, 10, 0},
      {uint64_t{INT64_MAX}, 1, 0},  // far in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    DebugVirtualServiceCaptureMetadata meta;
    meta.set_start_time(c.start);
    utils::CaptureTotals totals;
    totals.Add(meta.SerializeAsString());
    totals.Add("\xff not a record");  // adds nothing, keeps the first start time
    EXPECT_EQ(totals.start, c.start);
    DebugVirtualServiceCaptureProgress p;
    utils::FillCaptureProgress(totals, c.duration, totals.ElapsedAt(now), &p);
    EXPECT_EQ(p.progress_percent(), c.want);
    EXPECT_EQ(p.duration_configured(), c.duration);
  }
  utils::CaptureTotals none;
  none.Add("\xff not a record");  // an unreadable first record starts at 0
  EXPECT_TRUE(none.start_seen);
  EXPECT_EQ(none.ElapsedAt(now), now);
}

TEST_F(CaptureTest, ProgressAddsUpEverySesRecords) {
  const std::string vs = Fresh("vs");
  MakeVs(vs, 10);
  const std::string a = MakeSe("10.30.0.1");
  const std::string b = MakeSe("10.30.0.2");
  const std::string unmounted = Fresh("se");  // no secure-channel record: skipped
  PlaceOn(vs, {a, unmounted, b});
  const uint64_t start = static_cast<uint64_t>(std::time(nullptr)) - 30;
  WriteProgress("10.30.0.1", vs + ".0.progress", 50, 100, start);
  WriteProgress("10.30.0.2", vs + ".0.progress", 100, 100, start - 1000);
  // Not this capture's records, or not records at all.
  WriteProgress("10.30.0.1", "other-" + vs + ".progress", 7, 7, 1);
  WritePcap("10.30.0.2", vs + ".0.pcap", 2);

  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->progress_percent(), 75u);
  EXPECT_EQ(p->captured_num_pkts(), 150u);
  EXPECT_EQ(p->max_num_pkts(), 200u);
  EXPECT_EQ(p->duration_configured(), 10u);
  // Elapsed from the first record read (SE a's), not the older one.
  EXPECT_GE(p->time_elapsed(), 30u);
  EXPECT_LT(p->time_elapsed(), 120u);
  EXPECT_FALSE(p->has_reason());
  EXPECT_FALSE(p->has_vs_name());
  // The mounts stay for the next look.
  EXPECT_EQ(standin_->MountPoints(), (std::vector<std::string>{MountDir(a), MountDir(b)}));
  EXPECT_TRUE(standin_->Runs("fusermount").size() == 2u);  // the stale-mount clears only
}

TEST_F(CaptureTest, ATimeBoundCaptureIsCompleteAfterTwoWholeDurations) {
  struct Case {
    int64_t minutes_ago;
    uint32_t want;
  };
  for (const Case& c : {Case{15, 0}, Case{20, 100}}) {
    SCOPED_TRACE(c.minutes_ago);
    const std::string vs = Fresh("vs");
    MakeVs(vs, 10);
    const std::string se = MakeSe("10.30.1.1");
    PlaceOn(vs, {se});
    WriteProgress("10.30.1.1", vs + ".progress", 0, 0, static_cast<uint64_t>(std::time(nullptr) - c.minutes_ago * 60));
    auto p = utils::GetDebugVsCaptureProgress(vs);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->progress_percent(), c.want);
    EXPECT_EQ(p->max_num_pkts(), 0u);
    EXPECT_NEAR(static_cast<double>(p->time_elapsed()), c.minutes_ago * 60.0, 60.0);
  }
}

TEST_F(CaptureTest, AStartTimeAtOrAbove2To63IsLongPast) {
  struct Case {
    uint64_t start;
    uint32_t duration;
  };
  for (const Case& c : {Case{uint64_t{1} << 63, 10}, Case{(uint64_t{1} << 63) + 1'000'000'000'000, 1}}) {
    SCOPED_TRACE(c.start);
    const std::string vs = Fresh("vs");
    MakeVs(vs, c.duration);
    const std::string se = MakeSe("10.30.1.2");
    PlaceOn(vs, {se});
    WriteProgress("10.30.1.2", vs + ".progress", 0, 0, c.start);
    auto p = utils::GetDebugVsCaptureProgress(vs);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->progress_percent(), 100u);
  }
}

TEST_F(CaptureTest, RecordsThatDoNotParseAddNothing) {
  const std::string vs = Fresh("vs");
  MakeVs(vs, 0);
  const std::string se = MakeSe("10.30.2.1");
  PlaceOn(vs, {se});
  WriteFile(standin_->SePcapDir("10.30.2.1") / (vs + ".a.progress"), std::string("\xff\xff\xff", 3));
  WriteProgress("10.30.2.1", vs + ".b.progress", 10, 40, 5);
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->captured_num_pkts(), 10u);
  EXPECT_EQ(p->max_num_pkts(), 40u);
  EXPECT_EQ(p->progress_percent(), 25u);
}

TEST_F(CaptureTest, OnlyRegularRecordsOfBoundedSizeCount) {
  const std::string vs = Fresh("vs");
  MakeVs(vs, 0);
  const std::string se = MakeSe("10.30.5.1");
  PlaceOn(vs, {se});
  const fs::path dir = standin_->SePcapDir("10.30.5.1");
  WriteProgress("10.30.5.1", vs + ".a.progress", 10, 40, 5);
  // A record of another SE's capture, reached through a link.
  const fs::path other = standin_->SePcapDir("10.30.5.2") / "elsewhere.progress";
  DebugVirtualServiceCaptureMetadata big;
  big.set_captured_num_pkts(1000);
  big.set_configured_num_pkts(1000);
  WriteFile(other, big.SerializeAsString());
  fs::create_symlink(other, dir / (vs + ".b.progress"));
  // A record that parses but holds more than a record's worth of bytes
  // (an unknown field of 5000 bytes).
  std::string oversized = big.SerializeAsString();
  oversized += std::string("\x7a\x88\x27", 3) + std::string(5000, 'x');  // field 15, length 5000
  ASSERT_TRUE(DebugVirtualServiceCaptureMetadata().ParseFromString(oversized));
  WriteFile(dir / (vs + ".c.progress"), oversized);
  // A pipe would hold the reader for good.
  ASSERT_EQ(::mkfifo((dir / (vs + ".d.progress")).c_str(), 0600), 0);

  testing::LogCapture log;
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->captured_num_pkts(), 10u);
  EXPECT_EQ(p->max_num_pkts(), 40u);
  EXPECT_EQ(p->progress_percent(), 25u);
  const std::string pcap = MountDir(se) + "/var/lib/kuv/log/pcap/";
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "SE file " + pcap + vs + ".b.progress is not a regular file"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR: SE progress file " + pcap + vs +
                                                   ".c.progress cannot be read: larger than 4096 bytes"));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "SE file " + pcap + vs + ".d.progress is not a regular file"));
}

TEST_F(CaptureTest, AnUnreadableRecordGivesNoStartTime) {
  // The first record cannot be read: the start time comes from the next,
  // so a time-bound capture is not taken as complete.
  const std::string vs = Fresh("vs");
  MakeVs(vs, 10);
  const std::string se = MakeSe("10.30.6.1");
  PlaceOn(vs, {se});
  WriteFile(standin_->SePcapDir("10.30.6.1") / (vs + ".a.progress"), std::string(4097, '\0'));
  WriteProgress("10.30.6.1", vs + ".b.progress", 0, 0, static_cast<uint64_t>(std::time(nullptr)) - 60);
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->progress_percent(), 0u);
  EXPECT_LT(p->time_elapsed(), 600u);
}

TEST_F(CaptureTest, AnEastWestServiceTakesTheSeGroupsUpSes) {
  const std::string vs = Fresh("vs");
  VirtualService v;
  v.set_uuid(vs);
  v.set_name("ew");
  v.set_tenant_uuid("admin");
  v.set_east_west_placement(true);
  ServiceEngineGroup group;
  group.set_uuid(Fresh("seg"));
  group.set_name(group.uuid());
  group.set_tenant_uuid("admin");
  SaveRow("ServiceEngineGroup", &group);
  v.set_se_group_uuid(group.uuid());
  SaveRow("VirtualService", &v);
  MakeDebugVs(vs, 0);
  const std::string up = MakeSe("10.30.3.1");
  const std::string referenced = MakeSe("10.30.3.2");
  ServiceEngineGroupRuntime rt;
  rt.set_uuid(v.se_group_uuid());
  rt.add_up_se(up);
  ASSERT_TRUE(infra::GetDatastore()->Save("serviceenginegroup", v.se_group_uuid(), nullptr, &rt).ok());
  PlaceOn(vs, {referenced});
  WriteProgress("10.30.3.1", vs + ".progress", 3, 4, 1);
  WriteProgress("10.30.3.2", vs + ".progress", 1, 1000, 1);
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->captured_num_pkts(), 3u);
  EXPECT_EQ(p->max_num_pkts(), 4u);
  EXPECT_EQ(p->progress_percent(), 75u);
}

TEST_F(CaptureTest, AServiceOnNoSeSaysSo) {
  const std::string vs = Fresh("vs");
  MakeVs(vs, 7);
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->progress_percent(), 0u);
  EXPECT_EQ(p->captured_num_pkts(), 0u);
  EXPECT_EQ(p->time_elapsed(), 0u);
  EXPECT_EQ(p->duration_configured(), 7u);
  EXPECT_EQ(p->reason(), "Virtual Service not assigned to any Service Engine");
  EXPECT_EQ(p->vs_name(), "name-of-" + vs);
  EXPECT_TRUE(standin_->Runs("mount").empty());
}

TEST_F(CaptureTest, MountedSesWithoutRecordsReadAsTimeComplete) {
  // No start time was read, so the elapsed time is the clock itself.
  const std::string vs = Fresh("vs");
  MakeVs(vs, 10);
  const std::string se = MakeSe("10.30.4.1");
  PlaceOn(vs, {se});
  auto p = utils::GetDebugVsCaptureProgress(vs);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->progress_percent(), 100u);
  EXPECT_GT(p->time_elapsed(), 1'000'000'000u);
}

TEST_F(CaptureTest, MissingRowsOrAnUnsafeUuidGiveNoProgress) {
  const std::string no_debug = Fresh("vs");
  MakeVs(no_debug, 1, /*debug=*/false);
  const std::string no_vs = Fresh("vs");
  MakeDebugVs(no_vs, 1);

  testing::LogCapture log;
  EXPECT_EQ(utils::GetDebugVsCaptureProgress(no_debug), nullptr);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "ERROR: DebugVirtualService with uuid " + no_debug + " not found"));
  EXPECT_EQ(utils::GetDebugVsCaptureProgress(no_vs), nullptr);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "ERROR: VirtualService with uuid " + no_vs + " not found"));
  EXPECT_EQ(utils::GetDebugVsCaptureProgress("../" + no_vs), nullptr);
  EXPECT_EQ(utils::GetDebugVsCaptureProgress(no_vs + "*"), nullptr);
  EXPECT_TRUE(standin_->Runs("mount").empty());
}

TEST_F(CaptureTest, AReferenceCacheFailureIsLoggedAndCountsAsNoSes) {
  const std::string vs = Fresh("vs");
  VirtualService v = MakeVs(vs, 3);
  // A cache that does not answer: a closed port.
  auto dead = std::make_shared<infra::RedisClient>("127.0.0.1", 1);
  infra::SetDbCacheClientForTest(dead);
  testing::LogCapture log;
  const std::vector<std::string> ses = utils::VsSeList(v);
  infra::SetDbCacheClientForTest(*cache_client_);
  EXPECT_TRUE(ses.empty());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Error getting child refs for " + vs + " from DbCache"));
}

}  // namespace
}  // namespace kuv::capture_test
