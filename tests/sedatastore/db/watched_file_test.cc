// A file that a service placed on two SEs names (a geo database), against
// real redis, PostgreSQL and gRPC, with stand-in SEs that read the file
// whenever they are told of it: whatever comes to stand at its path (a new
// file renamed over it twice, the file deleted and written anew, written
// in place), every SE is told and reads what stands there last. And an SE
// whose link died unseen (a partition) when the file changed is told at
// its new link, before and after a plain restart of the role.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sedatastore/db/file_reader_se.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/wait.h"

namespace kuv::controller::sedatastore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SeDatastoreWatchedFile : public ServedSds {
 public:
  // A new file renamed over the geo database, as an atomic save does.
  void ReplaceByRename(const std::string& content) {
    const fs::path fresh = geo_.string() + ".new";
    std::ofstream(fresh) << content;
    fs::rename(fresh, geo_);
  }
  const fs::path& geo() const { return geo_; }

 protected:
  void SetUp() override {
    ServedSds::SetUp();
    if (HasFatalFailure()) return;
    geo_ = root_ / "geo" / "geo.db";
    fs::create_directories(geo_.parent_path());
    std::ofstream(geo_) << "v1";
    GslbGeoDbProfile g = MakeGeoProfile("geo-1", geo_.string());
    ASSERT_TRUE(controller_->Put("gslbgeodbprofile", "geo-1", &g).ok());
    VirtualServiceRuntime rt = MakeRuntime("vs-a", {{"se-1"}, {"se-2"}});
    rt.mutable_gslb_dns_update()->add_obj_info()->mutable_obj()->set_gslb_geo_db_profile_uuid("geo-1");
    ASSERT_TRUE(controller_->Put("virtualservice", "vs-a", &vs_a_, &rt).ok());
    SetUpStore();
  }
  void TearDown() override {
    readers_.clear();
    ServedSds::TearDown();
  }

  // Each SE synced and reading its stream.
  void StartReaders() {
    for (const char* se : {"se-1", "se-2"}) {
      SeDatastoreSyncRsp synced;
      ASSERT_TRUE(Se(se).Sync(&synced).ok());
      readers_.push_back(std::make_unique<FileReaderSe>(Se(se), synced.version(), geo_));
      ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe(se)->ClientCount() >= 1; }));
    }
  }
  bool AllRead(const std::string& content) {
    for (const auto& r : readers_) {
      if (r->Last() != content) return false;
    }
    return true;
  }
  std::string Reads() {
    std::string out;
    for (const auto& r : readers_) out += "[" + r->Last() + ", told " + std::to_string(r->Told()) + "] ";
    return out;
  }
  fs::path geo_;
  std::vector<std::unique_ptr<FileReaderSe>> readers_;
};

// Steps, each followed by what every SE must read last; no diff row comes
// between them.
struct FileSteps {
  const char* name;
  std::vector<std::pair<std::function<void(SeDatastoreWatchedFile&)>, std::string>> steps;
};
class SeDatastoreWatchedFileSteps : public SeDatastoreWatchedFile, public ::testing::WithParamInterface<FileSteps> {};

TEST_P(SeDatastoreWatchedFileSteps, EverySeReadsWhatStandsAtThePath) {
  StartReaders();
  const int64_t version = store().CurrVersion();
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const std::string& content = GetParam().steps[i].second;
    GetParam().steps[i].first(*this);
    EXPECT_TRUE(testing::WaitFor([&] { return AllRead(content); }, 20s))
        << "step " << i << ": SEs read " << Reads() << "; expected " << content;
  }
  EXPECT_EQ(store().CurrVersion(), version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeDatastoreWatchedFileSteps,
    ::testing::Values(
        FileSteps{"RenameReplaceTwice",
                  {{[](SeDatastoreWatchedFile& t) { t.ReplaceByRename("v2"); }, "v2"},
                   {[](SeDatastoreWatchedFile& t) { t.ReplaceByRename("v3"); }, "v3"}}},
        FileSteps{"DeleteThenWrite",
                  {{[](SeDatastoreWatchedFile& t) { fs::remove(t.geo()); }, "<none>"},
                   {[](SeDatastoreWatchedFile& t) { std::ofstream(t.geo()) << "v2"; }, "v2"},
                   {[](SeDatastoreWatchedFile& t) { t.ReplaceByRename("v3"); }, "v3"}}},
        FileSteps{"WriteInPlace",
                  {{[](SeDatastoreWatchedFile& t) { std::ofstream(t.geo(), std::ios::app) << "+2"; }, "v1+2"},
                   {[](SeDatastoreWatchedFile& t) { std::ofstream(t.geo(), std::ios::app) << "+3"; }, "v1+2+3"}}},
        FileSteps{"FolderReplaced",
                  {{[](SeDatastoreWatchedFile& t) {
                      const fs::path folder = t.geo().parent_path();
                      fs::create_directories(folder.string() + ".new");
                      std::ofstream(folder.string() + ".new/geo.db") << "v2";
                      fs::rename(folder, folder.string() + ".old");
                      fs::rename(folder.string() + ".new", folder);
                    },
                    "v2"},
                   {[](SeDatastoreWatchedFile& t) { t.ReplaceByRename("v3"); }, "v3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// se-1 follows the store through a link that a partition then cuts (dead,
// and not yet seen so by either side) when the file changes: the notice is
// written into the dead link. It comes back on a new link at the version
// it holds, to the same run or to one started after a plain stop, and is
// told of the file there.
class SeDatastoreFilePartition : public SeDatastoreWatchedFile, public ::testing::WithParamInterface<bool> {};

TEST_P(SeDatastoreFilePartition, AnSeWhoseLinkDiedUnseenIsToldAtItsNewLink) {
  const bool restart = GetParam();
  auto relay = testing::ReplyCutter::Start(port_);
  ASSERT_NE(relay, nullptr);
  testing::SeDatastoreStandin far("localhost:" + std::to_string(relay->port()), "se-1", Token("se-1"));
  SeDatastoreSyncRsp synced;
  ASSERT_TRUE(far.Sync(&synced).ok());
  const int64_t at = synced.version();
  auto cut_off = far.Subscribe(at);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));

  testing::LogCapture log;
  relay->Partition(true);
  ReplaceByRename("v2");
  // Written into the dead link.
  ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "SUBSCRIBE LIVE se-1 -  @ 0"); }))
      << "the notice was not written";
  if (restart) {
    StopRole();
    StartRole();
  }
  FileReaderSe back(Se("se-1"), at, geo_);
  EXPECT_TRUE(testing::WaitFor([&] { return back.Last() == "v2"; }, 20s)) << "se-1 read " << back.Last();
  relay->Partition(false);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeDatastoreFilePartition, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ThenARestart" : "SameRun"); });

}  // namespace
}  // namespace kuv::controller::sedatastore
