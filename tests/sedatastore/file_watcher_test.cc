// The file watcher: a path is reported whenever what stands at it changes,
// whatever replaced it (a rename over it, a delete and a new write, its
// folder or a folder above it replaced, a link on the way turned to
// another folder), and whenever it is written in place; never for another
// file of its folder; and an overflow of the event queue loses no change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "controller/sedatastore/file_watcher.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;

void Append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }
// A new file renamed over p, as an atomic save does.
void ReplaceByRename(const fs::path& p, const std::string& text) {
  const fs::path fresh = p.string() + ".new";
  std::ofstream(fresh) << text;
  fs::rename(fresh, p);
}

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("sds-fw-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto w = FileWatcher::Create();
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every path reported until a wait reports nothing more.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
      auto got = watcher_->Wait(std::chrono::milliseconds(100));
      EXPECT_TRUE(got.ok()) << got.status();
      if (!got.ok()) break;
      out.insert(out.end(), got->begin(), got->end());
      if (!out.empty() && got->empty()) break;
    }
    return out;
  }
  // Whether each path reported is path, and one was.
  static bool Only(const std::vector<std::string>& got, const std::string& path) {
    if (got.empty()) return false;
    for (const auto& p : got) {
      if (p != path) return false;
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<FileWatcher> watcher_;
};

// Each row: what stands at first, then steps, each of which the path is
// told of (and nothing else is); what comes after the last step is quiet.
struct Steps {
  const char* name;
  // Made before the path is added (dir_ given).
  std::function<void(const fs::path&)> before;
  // The watched path under dir_.
  const char* path;
  std::vector<std::function<void(const fs::path&)>> steps;
};

class FileWatcherSteps : public FileWatcherTest, public ::testing::WithParamInterface<Steps> {};

TEST_P(FileWatcherSteps, EveryStepIsTold) {
  const Steps& row = GetParam();
  if (row.before) row.before(dir_);
  const fs::path watched = dir_ / row.path;
  ASSERT_TRUE(watcher_->Add(watched.string()).ok());
  EXPECT_TRUE(Events().empty());
  for (size_t i = 0; i < row.steps.size(); ++i) {
    row.steps[i](dir_);
    const std::vector<std::string> got = Events();
    EXPECT_TRUE(Only(got, watched.string())) << "step " << i << ": " << got.size() << " reported";
  }
  EXPECT_TRUE(Events().empty());
  // Still watched as it stands now: a write in place is told.
  if (fs::exists(watched)) {
    Append(watched, "z");
    EXPECT_TRUE(Only(Events(), watched.string())) << "after the steps";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileWatcherSteps,
    ::testing::Values(
        Steps{"WriteInPlace", [](const fs::path& d) { Append(d / "geo.db", "a"); }, "geo.db",
              {[](const fs::path& d) { Append(d / "geo.db", "b"); },
               [](const fs::path& d) { Append(d / "geo.db", "c"); }}},
        Steps{"ModeChanged", [](const fs::path& d) { Append(d / "geo.db", "a"); }, "geo.db",
              {[](const fs::path& d) {
                fs::permissions(d / "geo.db", fs::perms::owner_read, fs::perm_options::replace);
              }}},
        Steps{"RenameReplaceTwice", [](const fs::path& d) { Append(d / "geo.db", "a"); }, "geo.db",
              {[](const fs::path& d) { ReplaceByRename(d / "geo.db", "second"); },
               [](const fs::path& d) { ReplaceByRename(d / "geo.db", "third"); },
               [](const fs::path& d) { ReplaceByRename(d / "geo.db", "fourth"); }}},
        Steps{"DeleteThenWrite", [](const fs::path& d) { Append(d / "geo.db", "a"); }, "geo.db",
              {[](const fs::path& d) { fs::remove(d / "geo.db"); },
               [](const fs::path& d) { Append(d / "geo.db", "anew"); },
               [](const fs::path& d) { fs::remove(d / "geo.db"); },
               [](const fs::path& d) { ReplaceByRename(d / "geo.db", "back"); }}},
        Steps{"MissingAtFirst", nullptr, "later.db", {[](const fs::path& d) { Append(d / "later.db", "a"); }}},
        Steps{"FolderMissingAtFirst", nullptr, "data/geo/geo.db",
              {[](const fs::path& d) {
                fs::create_directories(d / "data/geo");
                Append(d / "data/geo/geo.db", "a");
              }}},
        Steps{"FolderReplaced",
              [](const fs::path& d) {
                fs::create_directories(d / "data");
                Append(d / "data/geo.db", "a");
              },
              "data/geo.db",
              {[](const fs::path& d) {
                 fs::create_directories(d / "data.new");
                 Append(d / "data.new/geo.db", "new folder");
                 fs::rename(d / "data", d / "data.old");
                 fs::rename(d / "data.new", d / "data");
               },
               [](const fs::path& d) { ReplaceByRename(d / "data/geo.db", "in the new folder"); }}},
        Steps{"FolderAboveReplaced",
              [](const fs::path& d) {
                fs::create_directories(d / "top/data");
                Append(d / "top/data/geo.db", "a");
              },
              "top/data/geo.db",
              {[](const fs::path& d) {
                 fs::create_directories(d / "top.new/data");
                 Append(d / "top.new/data/geo.db", "new tree");
                 fs::rename(d / "top", d / "top.old");
                 fs::rename(d / "top.new", d / "top");
               },
               [](const fs::path& d) { Append(d / "top/data/geo.db", "more"); }}},
        Steps{"LinkOnTheWayTurned",
              [](const fs::path& d) {
                fs::create_directories(d / "release-1");
                fs::create_directories(d / "release-2");
                Append(d / "release-1/geo.db", "one");
                Append(d / "release-2/geo.db", "two");
                fs::create_directory_symlink(d / "release-1", d / "current");
              },
              "current/geo.db",
              {[](const fs::path& d) {
                // As `ln -sfn` turns it: a new link renamed over the old.
                fs::create_directory_symlink(d / "release-2", d / "current.new");
                fs::rename(d / "current.new", d / "current");
              }}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileWatcherTest, AnotherFileOfTheFolderIsNotTold) {
  const fs::path file = dir_ / "geo.db";
  Append(file, "a");
  const fs::path other = dir_ / "other.db";
  Append(other, "a");
  ASSERT_TRUE(watcher_->Add(file.string()).ok());
  Append(other, "b");
  ReplaceByRename(other, "c");
  fs::remove(other);
  EXPECT_TRUE(Events().empty());
  Append(file, "b");
  EXPECT_TRUE(Only(Events(), file.string()));
}

TEST_F(FileWatcherTest, RelativePathIsReportedAsGiven) {
  const fs::path file = dir_ / "rel.db";
  Append(file, "a");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  ASSERT_TRUE(watcher_->Add("rel.db").ok());
  fs::current_path(cwd);
  ReplaceByRename(file, "b");
  EXPECT_TRUE(Only(Events(), "rel.db"));
  Append(file, "c");
  EXPECT_TRUE(Only(Events(), "rel.db"));
}

// More events than the queue holds come before a replacement of the file:
// the queue overflows and the replacement's own events are lost, and every
// path is looked at again.
TEST_F(FileWatcherTest, AQueueOverflowLosesNoChange) {
  const fs::path file = dir_ / "geo.db";
  Append(file, "a");
  const fs::path quiet = dir_ / "quiet.db";
  Append(quiet, "a");
  ASSERT_TRUE(watcher_->Add(file.string()).ok());
  ASSERT_TRUE(watcher_->Add(quiet.string()).ok());
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // Each file made and closed after writing is two events of the folder.
  for (int i = 0; i < queued / 2 + 100; ++i) {
    const int fd = ::open((dir_ / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ReplaceByRename(file, "b");
  EXPECT_TRUE(Only(Events(), file.string()));
  Append(file, "c");
  EXPECT_TRUE(Only(Events(), file.string()));
}

TEST_F(FileWatcherTest, RefusesWhatIsNoPath) {
  for (const std::string& p : {std::string(), std::string("a\0b", 3), std::string(5000, 'x')}) {
    EXPECT_EQ(watcher_->Add(p).code(), absl::StatusCode::kInvalidArgument) << p.size();
  }
  EXPECT_TRUE(watcher_->Paths().empty());
  // A path where nothing stands yet is watched for what comes.
  EXPECT_TRUE(watcher_->Add((dir_ / "missing").string()).ok());
  EXPECT_EQ(watcher_->Paths(), std::vector<std::string>{(dir_ / "missing").string()});
}

}  // namespace
}  // namespace kuv::controller::sedatastore
