// Get and Sync under a flood of one SE's calls, over real gRPC: the flood's
// excess is refused at once, calls whose callers gave up are never run, and
// the other SEs' calls and live deliveries go on.
#include <atomic>
#include <thread>

#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

// Many Gets of one SE in flight at once on its own connection, each with a
// deadline; the replies counted as they come.
class GetFlood {
 public:
  GetFlood(const std::shared_ptr<grpc::Channel>& channel, std::string token)
      : stub_(SeDatastoreRpc::NewStub(channel)), token_(std::move(token)) {
    reaper_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        Call* c = static_cast<Call*>(tag);
        if (c->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused_;
        } else if (c->status.ok()) {
          ++served_;
        }
        ++done_;
      }
    });
  }
  ~GetFlood() {
    for (auto& c : calls_) c->ctx.TryCancel();
    while (done_.load() < calls_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cq_.Shutdown();
    reaper_.join();
  }

  void Send(int n, const std::string& se_uuid, const std::string& table, const std::string& uuid, int64_t version,
            std::chrono::milliseconds deadline) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Call>();
      c->ctx.AddMetadata("grpctoken", token_);
      c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      SeDatastoreGetReq req;
      req.set_se_uuid(se_uuid);
      req.set_table(table);
      req.set_uuid(uuid);
      req.set_version(version);
      c->reader = stub_->AsyncGet(&c->ctx, req, &cq_);
      c->reader->Finish(&c->rsp, &c->status, c.get());
      calls_.push_back(std::move(c));
    }
  }
  size_t refused() const { return refused_.load(); }
  size_t served() const { return served_.load(); }
  size_t done() const { return done_.load(); }
  size_t sent() const { return calls_.size(); }

 private:
  struct Call {
    grpc::ClientContext ctx;
    SeDatastoreObject rsp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<SeDatastoreObject>> reader;
  };
  std::unique_ptr<SeDatastoreRpc::Stub> stub_;
  const std::string token_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::atomic<size_t> refused_{0}, served_{0}, done_{0};
  std::thread reaper_;
};

class SeDatastoreCalls : public ServedSds {
 protected:
  // Walks back that wait in their read of the diff table.
  int64_t WaitingWalks() {
    auto txn = db().Begin();
    if (!txn.ok()) return -1;
    auto rows = txn->Query(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE '%lower(model_uuid) IN%'");
    txn->Rollback();
    int64_t n = -1;
    if (rows.ok() && !rows->empty() && rows->front().at("n")) (void)absl::SimpleAtoi(*rows->front().at("n"), &n);
    return n;
  }
  size_t LinesWith(const testing::LogCapture& logs, const std::string& text) {
    size_t n = 0;
    for (const auto& line : logs.Lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }
};

// SE 2 fills every worker it may have with Gets that wait on the diff
// table (the test holds it), then floods the service with Gets of pool Q.
// What its line cannot hold is refused at once; SE 1's Syncs are served
// meanwhile; the queued Gets whose callers' deadlines pass are never run.
TEST_F(SeDatastoreCalls, OneSesFloodIsBoundedAndItsAbandonedCallsNeverRun) {
  UpdatePoolP(2);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  testing::LogCapture logs;

  auto holder = db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  GetFlood flood(Se("se-2").channel(), Token("se-2"));
  flood.Send(kCallsRunningPerSe, "se-2", "pool", "pool-p", curr - 1, std::chrono::seconds(120));
  ASSERT_TRUE(testing::WaitFor([&] { return WaitingWalks() >= kCallsRunningPerSe; }, std::chrono::seconds(30)))
      << WaitingWalks();

  const int kFlood = 2000;
  flood.Send(kFlood, "se-2", "pool", "pool-q", curr - 1, std::chrono::seconds(5));
  // Refused while nothing of SE 2 can run: at once, not after a wait.
  const size_t excess = kFlood - kCallsWaitingPerSe;
  EXPECT_TRUE(testing::WaitFor([&] { return flood.refused() >= excess; }, std::chrono::seconds(30)))
      << flood.refused() << " of " << excess;

  // Another SE's Syncs are served while SE 2's calls wait.
  std::atomic<int> synced{0};
  std::thread syncs([&] {
    for (int i = 0; i < 5; ++i) {
      SeDatastoreSyncRsp rsp;
      if (Se("se-1").Sync(&rsp).ok()) ++synced;
    }
  });
  EXPECT_TRUE(testing::WaitFor([&] { return synced.load() == 5; }, std::chrono::seconds(20))) << synced.load();

  // The callers of the queued Gets give up; then the table is let go.
  EXPECT_TRUE(testing::WaitFor([&] { return flood.done() == flood.sent() - kCallsRunningPerSe; },
                               std::chrono::seconds(60)))
      << flood.done() << " of " << flood.sent();
  holder->Rollback();
  syncs.join();
  // SE 2's next call runs after whatever of its line was still queued.
  SeDatastoreObject got;
  ASSERT_TRUE(Se("se-2").Get("pool", "pool-p", curr, &got).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return flood.served() == static_cast<size_t>(kCallsRunningPerSe); }));
  EXPECT_EQ(LinesWith(logs, "GET from se-2 for pool-q"), 0u);
  EXPECT_TRUE(logs.Contains(google::GLOG_WARNING, "refused "));
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "dropped "));
}

// A flood of Gets of one SE, each undoing many diffs, beside SE 1's live
// deliveries and Syncs: every live save reaches SE 1's stream and its
// Syncs are served while the flood runs.
TEST_F(SeDatastoreCalls, LiveDeliveryAndOtherSesSyncsGoOnDuringAFlood) {
  UpdatePoolP(200);
  SetUpStore();
  auto stream = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  GetFlood flood(Se("se-2").channel(), Token("se-2"));
  flood.Send(5000, "se-2", "pool", "pool-p", 1, std::chrono::seconds(60));
  for (int i = 0; i < 5; ++i) {
    const int64_t v = UpdatePoolP(1).back();
    std::optional<SeDatastoreNotification> n;
    do {
      n = stream->Next(std::chrono::seconds(30));
    } while (n.has_value() && n->version() < v);
    ASSERT_TRUE(n.has_value()) << "live save " << v;
    EXPECT_EQ(n->version(), v);
    SeDatastoreSyncRsp rsp;
    EXPECT_TRUE(Se("se-1").Sync(&rsp).ok());
  }
  EXPECT_TRUE(testing::WaitFor([&] { return flood.done() == flood.sent(); }, std::chrono::seconds(120)));
  EXPECT_EQ(flood.done(), flood.served() + flood.refused());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
