// Merging the capture files of a virtual service's SEs with the real
// mergecap, through the stand-in mounts.
#include <sys/stat.h>

#include <regex>

#include "fixture.h"
#include "nlohmann/json.hpp"
#include "utils/debug_se_utils.h"
#include "utils/se_sshfs.h"

namespace kuv::capture_test {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The ".meta" file beside a merged capture.
std::string MetaOf(const std::string& capture) {
  return capture.substr(0, capture.size() - std::string(".pcap").size()) + ".meta";
}

void ExpectMeta(const std::string& capture, const std::string& vs_name) {
  const std::string meta = MetaOf(capture);
  EXPECT_EQ(ModeOf(meta), 0644u);
  const std::string text = ReadText(meta);
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text;
  ASSERT_EQ(j.size(), 2u) << text;
  EXPECT_EQ(text.find("\"name\""), 1u) << "name comes first: " << text;
  EXPECT_EQ(j["name"], vs_name);
  const std::string stamp = j["timestamp"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << stamp;
}

TEST_F(CaptureTest, MergeJoinsEverySesCapturesAndUnmountsThem) {
  if (!HaveMergecap()) GTEST_SKIP() << "mergecap or capinfos is not installed (wireshark-common)";
  const std::string vs = Fresh("vs");
  MakeVs(vs);
  const std::string a = MakeSe("10.40.0.1");
  const std::string b = MakeSe("10.40.0.2");
  PlaceOn(vs, {a, b});
  WritePcap("10.40.0.1", vs + ".1.pcap", 3);
  WritePcap("10.40.0.1", vs + ".2.pcap.gz.part", 0);  // matches "<vs>*.pcap*": mergecap reads it
  WritePcap("10.40.0.2", vs + ".pcap", 4);
  WritePcap("10.40.0.2", "other-" + vs + ".pcap", 50);  // another capture
  WriteProgress("10.40.0.2", vs + ".progress", 4, 4, 1);

  testing::LogCapture log;
  const int64_t before = std::time(nullptr);
  const std::string capture = utils::MergeVsFile(vs);
  const int64_t after = std::time(nullptr);
  ASSERT_FALSE(capture.empty());
  const std::regex form(infra::SystemPath("/var/lib/kuv/vs-pcap") + "/vs_" + vs + R"(\.(\d+)\.pcap)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(capture, m, form)) << capture;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);

  EXPECT_EQ(CountPackets(capture), 7);
  EXPECT_EQ(ModeOf(capture), 0640u);
  ExpectMeta(capture, "name-of-" + vs);

  const std::string pcap_a = MountDir(a) + "/var/lib/kuv/log/pcap/";
  const std::string pcap_b = MountDir(b) + "/var/lib/kuv/log/pcap/";
  const std::string args = "-s 9000 -w " + capture + " " + pcap_a + vs + ".1.pcap " + pcap_a + vs + ".2.pcap.gz.part " +
                           pcap_b + vs + ".pcap";
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Running command: [mergecap " + args + "]"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "MergeVsFile called with vsUuid: " + vs));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "seRefs: [" + a + " " + b + "]"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "merging [" + pcap_a + vs + ".1.pcap"));

  // Every SE unmounted, the last mounted first, and its directory gone.
  EXPECT_TRUE(standin_->MountPoints().empty());
  const auto fm = standin_->Runs("fusermount");
  ASSERT_GE(fm.size(), 2u);
  EXPECT_EQ(fm[fm.size() - 2], "-u " + MountDir(b));
  EXPECT_EQ(fm[fm.size() - 1], "-u " + MountDir(a));
  EXPECT_FALSE(fs::exists(MountDir(a)));
  EXPECT_FALSE(fs::exists(MountDir(b)));
}

TEST_F(CaptureTest, AMergeTakesOnlyTheSesOwnRegularFiles) {
  if (!HaveMergecap()) GTEST_SKIP() << "mergecap or capinfos is not installed (wireshark-common)";
  const std::string vs = Fresh("vs");
  MakeVs(vs);
  const std::string se = MakeSe("10.40.3.1");
  PlaceOn(vs, {se});
  WritePcap("10.40.3.1", vs + ".pcap", 2);
  // Another service's merged capture on the controller, which a link on the
  // SE's mount would reach, since the controller resolves it.
  const fs::path victim = fs::path(infra::SystemPath("/var/lib/kuv/vs-pcap")) / ("vs_" + Fresh("victim") + ".1.pcap");
  fs::create_directories(victim.parent_path());
  WriteFile(victim, testing::PcapFile(50));
  const fs::path dir = standin_->SePcapDir("10.40.3.1");
  fs::create_symlink(victim, dir / (vs + ".link.pcap"));
  // A pipe would hold mergecap for good; a directory is no capture either.
  ASSERT_EQ(::mkfifo((dir / (vs + ".fifo.pcap")).c_str(), 0600), 0);
  fs::create_directories(dir / (vs + ".dir.pcap"));

  testing::LogCapture log;
  const std::string capture = utils::MergeVsFile(vs);
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(CountPackets(capture), 2);
  const std::string pcap = MountDir(se) + "/var/lib/kuv/log/pcap/";
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "files: [" + pcap + vs + ".pcap]"));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                           "SE file " + pcap + vs + ".link.pcap is not a regular file; passed over"));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                           "SE file " + pcap + vs + ".fifo.pcap is not a regular file; passed over"));
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, AMergeOfNothingFailsLoudlyAndStillWritesTheMetadata) {
  if (!HaveMergecap()) GTEST_SKIP() << "mergecap is not installed (wireshark-common)";
  const std::string vs = Fresh("vs");
  MakeVs(vs);
  const std::string se = MakeSe("10.40.1.1");
  PlaceOn(vs, {se});
  testing::LogCapture log;
  const std::string capture = utils::MergeVsFile(vs);
  ASSERT_FALSE(capture.empty());
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "files: []"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR running command [mergecap -s 9000 -w " + capture +
                                                   "]. Error message: exit status "));
  EXPECT_FALSE(fs::exists(capture)) << "no empty file posing as a capture";
  ExpectMeta(capture, "name-of-" + vs);
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, AMergeLeavesAMountThatAReaderStillHolds) {
  if (!HaveMergecap()) GTEST_SKIP() << "mergecap is not installed (wireshark-common)";
  const std::string vs = Fresh("vs");
  MakeVs(vs);
  const std::string se = MakeSe("10.40.2.1");
  PlaceOn(vs, {se});
  WritePcap("10.40.2.1", vs + ".pcap", 2);
  utils::ServiceEngineSSHFS reader;
  reader.InitServiceEngineSSHFS(se);
  ASSERT_TRUE(reader.Mount().ok());

  const std::string capture = utils::MergeVsFile(vs);
  EXPECT_EQ(CountPackets(capture), 2);
  EXPECT_EQ(standin_->MountPoints(), std::vector<std::string>{MountDir(se)});
  // The reader still sees the SE's files.
  EXPECT_TRUE(fs::exists(MountDir(se) + "/var/lib/kuv/log/pcap/" + vs + ".pcap"));
  EXPECT_TRUE(reader.Umount().ok());
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, AMergeForAnUnknownOrUnsafeServiceMakesNothing) {
  testing::LogCapture log;
  const std::string vs = Fresh("vs");
  EXPECT_EQ(utils::MergeVsFile(vs), "");
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "ERROR: VirtualService with uuid " + vs + " not found"));
  MakeVs(vs);
  EXPECT_EQ(utils::MergeVsFile("../" + vs), "");
  EXPECT_EQ(utils::MergeVsFile(vs + "/x"), "");
  EXPECT_TRUE(standin_->Runs("mount").empty());
  EXPECT_FALSE(fs::exists(Root() / "var/lib/kuv" / ("vs_" + vs + ".meta")));
}

}  // namespace
}  // namespace kuv::capture_test
