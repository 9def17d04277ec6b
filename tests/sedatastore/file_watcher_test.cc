// The file watcher: which changes it reports, under which path, and what a
// replaced file needs to be watched again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "controller/sedatastore/file_watcher.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("sds-fw-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto w = FileWatcher::Create();
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }
  // Every path reported within a short wait.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      auto got = watcher_->Wait(std::chrono::milliseconds(100));
      EXPECT_TRUE(got.ok()) << got.status();
      if (got.ok()) out.insert(out.end(), got->begin(), got->end());
      if (!out.empty() && got.ok() && got->empty()) break;
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(FileWatcherTest, ReportsChangesUnderTheAddedPath) {
  const fs::path file = dir_ / "geo.db";
  Write(file, "a");
  const fs::path other = dir_ / "other.db";
  Write(other, "a");
  ASSERT_TRUE(watcher_->Add(file.string()).ok());
  EXPECT_TRUE(Events().empty());
  Write(file, "b");
  Write(other, "b");  // not watched
  std::vector<std::string> got = Events();
  ASSERT_FALSE(got.empty());
  for (const auto& p : got) EXPECT_EQ(p, file.string());
  // A change of mode counts as well.
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_FALSE(Events().empty());
}

TEST_F(FileWatcherTest, RelativePathIsReportedAsGiven) {
  const fs::path file = dir_ / "rel.db";
  Write(file, "a");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  ASSERT_TRUE(watcher_->Add("rel.db").ok());
  Write(file, "b");
  std::vector<std::string> got = Events();
  fs::current_path(cwd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "rel.db");
}

TEST_F(FileWatcherTest, ReplacedFileIsWatchedAgainOnlyOnceAdded) {
  const fs::path file = dir_ / "geo.db";
  Write(file, "a");
  ASSERT_TRUE(watcher_->Add(file.string()).ok());
  const fs::path fresh = dir_ / "geo.db.new";
  Write(fresh, "new");
  fs::rename(fresh, file);
  EXPECT_FALSE(Events().empty());  // the old file went
  Write(file, "b");
  EXPECT_TRUE(Events().empty());  // the new one is not watched yet
  ASSERT_TRUE(watcher_->Add(file.string()).ok());
  Write(file, "c");
  EXPECT_FALSE(Events().empty());
}

TEST_F(FileWatcherTest, RefusesWhatIsNoPath) {
  for (const std::string& p : {std::string(), std::string("a\0b", 3), std::string(5000, 'x'),
                               (dir_ / "missing").string()}) {
    EXPECT_FALSE(watcher_->Add(p).ok()) << p.size();
  }
}

}  // namespace
}  // namespace kuv::controller::sedatastore
