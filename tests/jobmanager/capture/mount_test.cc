// Mounting service engines through the recording stand-ins of sshfs, mount
// and fusermount: the exact sshfs arguments, the mount-table test, the
// identifiers and addresses refused before any tool runs, and the sharing
// of one SE's mount between callers.
#include <sys/stat.h>

#include <thread>

#include "absl/strings/str_cat.h"
#include "fixture.h"
#include "utils/se_sshfs.h"

namespace kuv::capture_test {
namespace {

using utils::ServiceEngineSSHFS;

std::string IdentityArg() { return "IdentityFile=" + infra::SystemPath("/etc/ssh/id_se"); }

TEST_F(CaptureTest, MountRunsSshfsWithTheSystemArgumentsAndAPrivateDirectory) {
  const std::string se = MakeSe("10.20.0.1");
  testing::LogCapture log;
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  auto dir = m.Mount();
  ASSERT_TRUE(dir.ok()) << dir.status();
  EXPECT_EQ(*dir, MountDir(se));
  EXPECT_EQ(m.dirname(), MountDir(se));

  EXPECT_EQ(standin_->Runs("mount"), std::vector<std::string>{""});
  EXPECT_EQ(standin_->Runs("fusermount"), std::vector<std::string>{"-u " + *dir});
  const std::string args = absl::StrCat("-o allow_other -o ro -o reconnect -C -o workaround=", utils::kSshfsAllWorkarounds,
                                        " -o ", IdentityArg(), " kuvseuser@10.20.0.1:/ ", *dir, " -p 5097");
  EXPECT_EQ(standin_->Runs("sshfs"), std::vector<std::string>{args});
  EXPECT_EQ(standin_->MountPoints(), std::vector<std::string>{*dir});
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const std::string& line :
       {absl::StrCat("SE Mount called with uuid: ", se, ", prefix: , dirname: ", *dir), "Mkdir: " + *dir,
        std::string("Running command: [mount]"), "Running command: [fusermount -u " + *dir + "]",
        "Running command: [sshfs " + args + "]"}) {
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, line)) << line;
  }
  EXPECT_TRUE(m.Umount().ok());
}

TEST_F(CaptureTest, AnIpv6AddressIsBracketedInTheLoginTarget) {
  const std::string se = MakeSe("fd00::5");
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  ASSERT_TRUE(m.Mount().ok());
  ASSERT_EQ(standin_->Runs("sshfs").size(), 1u);
  EXPECT_NE(standin_->Runs("sshfs")[0].find(" kuvseuser@[fd00::5]:/ "), std::string::npos);
  EXPECT_TRUE(m.Umount().ok());
}

TEST_F(CaptureTest, AMountTheTableListsIsReusedWithoutRunningAnything) {
  const std::string se = MakeSe("10.20.0.2");
  fs::create_directory(MountDir(se));
  standin_->AddTableEntry("kuvseuser@10.20.0.2:/", MountDir(se));
  testing::LogCapture log;
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  auto dir = m.Mount();
  ASSERT_TRUE(dir.ok()) << dir.status();
  EXPECT_EQ(*dir, MountDir(se));
  EXPECT_EQ(standin_->Runs("mount").size(), 1u);
  EXPECT_TRUE(standin_->Runs("fusermount").empty());
  EXPECT_TRUE(standin_->Runs("sshfs").empty());
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Output from grep: kuvseuser@10.20.0.2:/ on " + MountDir(se)));
  m.Release();
}

TEST_F(CaptureTest, AnotherSesMountWhoseNameExtendsThisOneIsNotTakenForIt) {
  // "se-…-1" and "se-…-10": a text search of the table would match both.
  const std::string se = MakeSe("10.20.0.3");
  const std::string longer = se + "0";
  fs::create_directory(MountDir(longer));
  standin_->AddTableEntry("kuvseuser@10.20.0.4:/", MountDir(longer));
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  auto dir = m.Mount();
  ASSERT_TRUE(dir.ok()) << dir.status();
  EXPECT_EQ(standin_->Runs("sshfs").size(), 1u);
  EXPECT_EQ(standin_->MountPoints(), (std::vector<std::string>{MountDir(longer), MountDir(se)}));
  EXPECT_TRUE(m.Umount().ok());
  EXPECT_EQ(standin_->MountPoints(), std::vector<std::string>{MountDir(longer)});
}

TEST_F(CaptureTest, UnsafeNamesAndAddressesStartNoTool) {
  struct Case {
    std::string uuid;
    std::string local_ip;  // stored for the SE when not empty
  };
  const std::string good = Fresh("se");
  const std::vector<Case> cases = {
      {"../etc", "10.20.0.9"},
      {"se/1", "10.20.0.9"},
      {"..", "10.20.0.9"},
      {"se-*", "10.20.0.9"},
      {"", "10.20.0.9"},
      {std::string(129, 'a'), "10.20.0.9"},
      {good + "-none", ""},  // no secure-channel record
      {good + "-name", "se.example.com"},
      {good + "-opt", "10.20.0.9 -oProxyCommand=touch"},
      {good + "-cidr", "10.20.0.0/24"},
      {good + "-path", "10.20.0.9:/etc"},
  };
  standin_->SePcapDir("10.20.0.9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid + " at " + c.local_ip);
    if (!c.local_ip.empty() && utils::IsSafeObjectId(c.uuid)) SetSeAddress(c.uuid, c.local_ip);
    ServiceEngineSSHFS m;
    m.InitServiceEngineSSHFS(c.uuid);
    EXPECT_FALSE(m.Mount().ok());
    EXPECT_FALSE(m.held());
  }
  EXPECT_TRUE(standin_->Runs("mount").empty());
  EXPECT_TRUE(standin_->Runs("fusermount").empty());
  EXPECT_TRUE(standin_->Runs("sshfs").empty());
  EXPECT_FALSE(fs::exists(Root() / "mnt/etc"));
}

TEST_F(CaptureTest, AFailedSshfsIsLoggedAndHoldsNothing) {
  const std::string se = MakeSe("10.20.0.5");
  standin_->FailSshfs(true);
  testing::LogCapture log;
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  EXPECT_FALSE(m.Mount().ok());
  EXPECT_FALSE(m.held());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR running command [sshfs -o allow_other -o ro"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "]. Error message: exit status 1"));
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, AShareOfAMountIsUnmountedOnlyByItsLastHolder) {
  const std::string se = MakeSe("10.20.0.6");
  ServiceEngineSSHFS reader, merger;
  reader.InitServiceEngineSSHFS(se);
  merger.InitServiceEngineSSHFS(se);
  ASSERT_TRUE(reader.Mount().ok());
  ASSERT_TRUE(merger.Mount().ok());
  EXPECT_EQ(standin_->Runs("sshfs").size(), 1u);
  const size_t clears = standin_->Runs("fusermount").size();

  testing::LogCapture log;
  EXPECT_TRUE(merger.Umount().ok());
  EXPECT_EQ(standin_->Runs("fusermount").size(), clears);
  EXPECT_EQ(standin_->MountPoints(), std::vector<std::string>{MountDir(se)});
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Mount " + MountDir(se) + " is still in use by 1 readers"));

  EXPECT_TRUE(reader.Umount().ok());
  EXPECT_EQ(standin_->Runs("fusermount").back(), "-u " + MountDir(se));
  EXPECT_TRUE(standin_->MountPoints().empty());
  EXPECT_FALSE(fs::exists(MountDir(se)));
}

TEST_F(CaptureTest, AReleasedMountStaysForTheNextCaller) {
  const std::string se = MakeSe("10.20.0.7");
  {
    ServiceEngineSSHFS m;
    m.InitServiceEngineSSHFS(se);
    ASSERT_TRUE(m.Mount().ok());
  }  // released by going out of scope
  ServiceEngineSSHFS again;
  again.InitServiceEngineSSHFS(se);
  ASSERT_TRUE(again.Mount().ok());
  EXPECT_EQ(standin_->Runs("sshfs").size(), 1u);
  EXPECT_TRUE(again.Umount().ok());
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, CallersMountingOneSeAtOnceShareOneMount) {
  const std::string se = MakeSe("10.20.0.8");
  constexpr int kCallers = 8;
  std::vector<std::unique_ptr<ServiceEngineSSHFS>> mounts;
  for (int i = 0; i < kCallers; ++i) {
    mounts.push_back(std::make_unique<ServiceEngineSSHFS>());
    mounts.back()->InitServiceEngineSSHFS(se);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& m : mounts) threads.emplace_back([&ok, p = m.get()] { ok += p->Mount().ok() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(standin_->Runs("sshfs").size(), 1u);
  threads.clear();
  for (auto& m : mounts) threads.emplace_back([p = m.get()] { EXPECT_TRUE(p->Umount().ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(standin_->Runs("fusermount").size(), 2u);  // the stale-mount clear and the last holder's
  EXPECT_TRUE(standin_->MountPoints().empty());
}

TEST_F(CaptureTest, UnmountingWhatIsNotMountedReportsTheToolsFailure) {
  const std::string se = MakeSe("10.20.0.10");
  fs::create_directory(MountDir(se));
  testing::LogCapture log;
  ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  EXPECT_FALSE(m.Umount().ok());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "ERROR running command [fusermount -u " + MountDir(se) +
                                                   "]. Error message: exit status 1"));
  EXPECT_FALSE(fs::exists(MountDir(se)));  // the empty directory still goes
}

TEST(PathExists, OnlyAMissingPathDoesNotExist) {
  EXPECT_TRUE(utils::PathExists("/"));
  EXPECT_FALSE(utils::PathExists("/no/such/path/here"));
  // A failure other than "no such file" (here: a file used as a directory)
  // counts as existing, as the error of a dropped mount does.
  EXPECT_TRUE(utils::PathExists("/proc/self/status/x"));
}

}  // namespace
}  // namespace kuv::capture_test
