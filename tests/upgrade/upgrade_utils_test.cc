/*
 * Checks how the upgrade state is worked out from marker files on disk and from the number a
 * journal reports. Each test runs with an empty directory of its own as root prefix, so a path
 * such as /host/upgrade_rebooted.done is looked up below that directory. The tests place or remove
 * markers and then call the checks, whose answers follow the disk from call to call, while
 * FakeJournal counts how often the journal is asked.
 */
#include "upgrade/upgrade_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "infra/paths.h"

namespace {

namespace fs = std::filesystem;
using kuv::upgrade::UpgradeInProgress;

class FakeJournal : public kuv::upgrade::UpgradeStateSource {
 public:
  explicit FakeJournal(int state) : state_(state) {}
  int GetUpgradeState() override {
    ++reads;
    return state_;
  }
  int reads = 0;

 private:
  int state_;
};

class UpgradeChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // deleted next.
    root_ = fs::path(::testing::TempDir()) /
            ("kuv-upgrade-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    kuv::infra::SetRootPrefixForTest(root_.string());
  }
  void TearDown() override {
    kuv::infra::SetRootPrefixForTest("");
    fs::remove_all(root_);
  }
  void Touch(const std::string& path) {
    // The path must start with a slash, which substr(1) drops: joining an absolute path with /
    // would discard root_ and write to the real file system.
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << "x";
  }
  void MakeDir(const std::string& path) { fs::create_directories(root_ / path.substr(1)); }

  fs::path root_;
};

TEST_F(UpgradeChecks, JournalStateDecidesWhenNoMarkerExists) {
  const struct {
    int state;
    bool under_way;
  } cases[] = {{1, true}, {2, true}, {3, true}, {10, false}, {20, false}, {30, false},
               {40, false}, {0, false}, {99, false}};
  for (const auto& c : cases) {
    FakeJournal journal(c.state);
    EXPECT_EQ(UpgradeInProgress(journal), c.under_way) << c.state;
    EXPECT_EQ(journal.reads, 1);
  }
}

TEST_F(UpgradeChecks, MarkersWinWithoutReadingTheJournal) {
  Touch("/var/lib/kuv/etc/se_upgrade_in_progress");
  // State 20 alone means no upgrade, so a true answer can only come from the marker.
  FakeJournal journal(20);
  EXPECT_TRUE(kuv::upgrade::SeUpgradeInProgress());
  EXPECT_TRUE(UpgradeInProgress(journal));
  EXPECT_EQ(journal.reads, 0);
}

TEST_F(UpgradeChecks, OnlyRegularFilesCountAsMarkers) {
  MakeDir("/var/lib/kuv/etc/se_upgrade_in_progress");
  EXPECT_FALSE(kuv::upgrade::SeUpgradeInProgress());
  fs::create_directories(root_ / "host");
  ASSERT_EQ(::mkfifo((root_ / "host/upgrade_rebooted.done").c_str(), 0600), 0);
  EXPECT_FALSE(kuv::upgrade::UpgradeAlreadyRebooted());
  // A symbolic link to a regular file counts.
  Touch("/elsewhere/marker");
  // The pipe has to go first, since create_symlink fails on an existing path.
  fs::remove(root_ / "host/upgrade_rebooted.done");
  fs::create_symlink(root_ / "elsewhere/marker", root_ / "host/upgrade_rebooted.done");
  EXPECT_TRUE(kuv::upgrade::UpgradeAlreadyRebooted());
}

TEST_F(UpgradeChecks, RebootMarkerFollowsTheContainerMode) {
  Touch("/vol/upgrade_rebooted.done");
  EXPECT_FALSE(kuv::upgrade::IsDockerMode());
  EXPECT_FALSE(kuv::upgrade::UpgradeAlreadyRebooted());  // host mode ignores /vol
  Touch("/.DOCKERENV");
  EXPECT_TRUE(kuv::upgrade::IsDockerMode());
  EXPECT_TRUE(kuv::upgrade::UpgradeAlreadyRebooted());
  Touch("/host/upgrade_rebooted.done");
  fs::remove(root_ / "vol/upgrade_rebooted.done");
  EXPECT_FALSE(kuv::upgrade::UpgradeAlreadyRebooted());  // container mode ignores /host
}

}  // namespace
