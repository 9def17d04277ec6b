// The load at its edges, against real redis and PostgreSQL: a change
// committed while Setup reads, and a diff table emptied under a running
// store.
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "infra/diff.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

using SeDatastoreLoadWindow = SdsTest;

Pool PoolWithServers(const std::vector<std::string>& addrs) {
  Pool p = MakePool("pool-w", "w");
  for (const std::string& a : addrs) {
    Server* s = p.add_servers();
    s->mutable_ip()->set_addr(a);
    s->mutable_ip()->set_type(V4);
  }
  return p;
}

// Holds the thread that logs the first line containing `text` until
// Release, so a test can act at that point of the code.
class HoldAtLine : public google::LogSink {
 public:
  explicit HoldAtLine(std::string text) : text_(std::move(text)) { google::AddLogSink(this); }
  ~HoldAtLine() override {
    Release();
    google::RemoveLogSink(this);
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t message_len) override {
    if (std::string_view(message, message_len).find(text_) == std::string_view::npos) return;
    std::unique_lock lock(mu_);
    if (reached_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string text_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

// The save of a list update is committed after Setup read the version
// bounds and before it read the pool: the pool it reads holds the change
// and the change's row lies above the version it read first. The change
// is taken once: the pool keeps two servers.
TEST_F(SeDatastoreLoadWindow, ChangeCommittedDuringTheLoadIsTakenOnce) {
  const Pool one = PoolWithServers({"10.0.0.1"});
  const Pool two = PoolWithServers({"10.0.0.1", "10.0.0.2"});
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-w", nullptr, &one).ok());
  auto diff = infra::MakeDiff("Pool", "pool-w", &one, &two);
  ASSERT_TRUE(diff.ok() && diff->has_value()) << diff.status();
  ASSERT_TRUE(controller_->Put("pool", "pool-w", &two).ok());
  // An SE, whose record the load makes after the version bounds and before
  // the objects (and logs).
  ServiceEngine se = MakeSeObject("se-1", "cloud-1");
  ASSERT_TRUE(controller_->Put("serviceengine", "se-1", &se).ok());
  SetClusterUuidForTest("cluster-1");

  // The row of the update, written but not committed.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO \"infrastructure_diff\" (\"version\", \"model_uuid\", \"payload\") "
                           "VALUES (2, $1, $2)",
                           {(*diff)->model_uuid, (*diff)->payload})
                  .ok());
  SeDatastore& store = MakeStore();
  grpc::Status setup;
  {
    HoldAtLine hold("Made se: {uuid:se-1 ");
    std::thread loading([&] { setup = store.SetupWithoutWatcher(); });
    const bool reached = hold.WaitReached();
    const bool committed = writer->Commit().ok();
    hold.Release();
    loading.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(committed);
  }
  ASSERT_TRUE(setup.ok()) << setup.error_message();

  EXPECT_EQ(store.CurrVersion(), 2);
  ASSERT_TRUE(store.PollOnce().ok());
  auto stored = std::dynamic_pointer_cast<const Pool>(store.Stored({"pool", "pool-w", ""}));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->servers_size(), 2) << stored->ShortDebugString();
  EXPECT_EQ(store.SkippedDiffs(), 0);
}

class SeDatastoreRestart : public ServedSds {};

// TRUNCATE of the diff table: later saves restart at version 1. The store
// loads again, takes the new sequence, and ends the streams with code 5 so
// that their SEs sync again; Sync answers the new version and later changes
// arrive.
TEST_F(SeDatastoreRestart, EmptiedDiffTableIsLoadedAgain) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  ASSERT_GT(curr, 1);
  auto old_stream = Se("se-1").Subscribe(curr);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));

  testing::LogCapture log;
  Sql("TRUNCATE \"infrastructure_diff\"");
  Pool renamed = pool_p_;
  renamed.set_name("after-truncate");
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &renamed).ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &pool_p_, &renamed).ok());
  pool_p_ = renamed;
  ASSERT_EQ(controller_->NewestVersion(), 1);

  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() == 1; }));
  grpc::Status ended = old_stream->Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ended.error_message().rfind("versions restarted: diff table emptied at version ", 0), 0u)
      << ended.error_message();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "diff table's newest version"));
  EXPECT_EQ(dynamic_cast<const Pool&>(*store().Stored({"pool", "pool-p", ""})).name(), "after-truncate");

  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), 1);
  EXPECT_EQ(std::vector<std::string>(rsp.vs_uuids().begin(), rsp.vs_uuids().end()),
            std::vector<std::string>{"vs-a"});
  auto stream = Se("se-1").Subscribe(1);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  ASSERT_EQ(v, 2);
  auto n = stream->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), 2);
  EXPECT_EQ(n->object().pool_object().name(), pool_p_.name());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
