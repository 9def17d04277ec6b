// Get and Sync under a flood of one SE's calls, over real gRPC: the flood's
// excess is refused at once, calls whose callers gave up are never run, and
// the other SEs' calls and live deliveries go on.
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

#include "controller/sedatastore/calls.h"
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

// Many Gets in flight at once, each sending the same request bytes (one
// buffer shared by every call, so the test's own side holds them once),
// with or without a token; their outcomes counted by code and text.
class RawGetFlood {
 public:
  RawGetFlood(const std::shared_ptr<grpc::Channel>& channel, std::string token, const SeDatastoreGetReq& req)
      : RawGetFlood(channel, std::move(token), req.SerializeAsString()) {}
  // Any bytes, to any method of the service.
  RawGetFlood(const std::shared_ptr<grpc::Channel>& channel, std::string token, const std::string& bytes,
              std::string method = "/SeDatastoreRpc/Get")
      : stub_(channel), token_(std::move(token)), method_(std::move(method)) {
    grpc::Slice slice(bytes);
    request_ = grpc::ByteBuffer(&slice, 1);
    reaper_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        Call* c = static_cast<Call*>(tag);
        std::lock_guard lock(mu_);
        ++outcomes_[std::to_string(c->status.error_code()) + " " + c->status.error_message()];
        c->rsp.Clear();
        ++done_;
      }
    });
  }
  ~RawGetFlood() {
    for (auto& c : calls_) c->ctx.TryCancel();
    testing::WaitFor([&] { return done() == calls_.size(); }, std::chrono::seconds(60));
    cq_.Shutdown();
    reaper_.join();
  }
  void Send(int n, std::chrono::milliseconds deadline) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Call>();
      if (!token_.empty()) c->ctx.AddMetadata("grpctoken", token_);
      c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      c->reader = stub_.PrepareUnaryCall(&c->ctx, method_, request_, &cq_);
      c->reader->StartCall();
      c->reader->Finish(&c->rsp, &c->status, c.get());
      calls_.push_back(std::move(c));
    }
  }
  size_t done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  size_t sent() const { return calls_.size(); }
  // How many ended with this code and text ("<code> <text>").
  size_t Count(grpc::StatusCode code, const std::string& text) const {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(std::to_string(code) + " " + text);
    return it == outcomes_.end() ? 0 : it->second;
  }
  std::string Outcomes() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, n] : outcomes_) out += std::to_string(n) + " x [" + k.substr(0, 160) + "]\n";
    return out;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer rsp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  };
  grpc::GenericStub stub_;
  const std::string token_;
  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> outcomes_;
  size_t done_ = 0;
  std::thread reaper_;
};

// Calls of one SE whose request never arrives: each sends its metadata
// (with the SE's token) and holds its message back, as a sender that stalls
// after half a request does. One that the service ends is opened again at
// once while `again` holds; how each ended is counted by code and text.
class StalledCalls {
 public:
  StalledCalls(const std::shared_ptr<grpc::Channel>& channel, std::string token, std::string method)
      : stub_(channel), token_(std::move(token)), method_(std::move(method)) {
    reaper_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        auto* c = static_cast<Call*>(tag);
        if (!c->started) {
          c->started = true;
          c->call->Finish(&c->status, c);
          continue;
        }
        std::lock_guard lock(mu_);
        ++outcomes_[std::to_string(c->status.error_code()) + " " + c->status.error_message()];
        ++ended_;
        if (again_ && !closing_) OpenLocked();
      }
    });
  }
  ~StalledCalls() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& c : calls_) c->ctx.TryCancel();
    }
    testing::WaitFor([&] {
      std::lock_guard lock(mu_);
      return ended_ == calls_.size();
    }, std::chrono::seconds(60));
    cq_.Shutdown();
    reaper_.join();
  }
  void Open(int n, bool again) {
    std::lock_guard lock(mu_);
    again_ = again;
    for (int i = 0; i < n; ++i) OpenLocked();
  }
  void StopOpening() {
    std::lock_guard lock(mu_);
    again_ = false;
  }
  size_t Ended(grpc::StatusCode code, const std::string& text) const {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(std::to_string(code) + " " + text);
    return it == outcomes_.end() ? 0 : it->second;
  }
  std::string Outcomes() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, n] : outcomes_) out += std::to_string(n) + " x [" + k.substr(0, 160) + "]\n";
    return out;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::Status status;
    bool started = false;
  };
  void OpenLocked() {
    auto c = std::make_unique<Call>();
    c->ctx.AddMetadata("grpctoken", token_);
    c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    c->call = stub_.PrepareCall(&c->ctx, method_, &cq_);
    c->call->StartCall(c.get());
    calls_.push_back(std::move(c));
  }

  grpc::GenericStub stub_;
  const std::string token_;
  const std::string method_;
  grpc::CompletionQueue cq_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::map<std::string, size_t> outcomes_;
  size_t ended_ = 0;
  bool again_ = false;
  bool closing_ = false;
  std::thread reaper_;
};

// The process's resident memory, now and at its peak since the last
// ResetPeakRss, in KiB.
int64_t ProcStatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

SeDatastoreGetReq GetWithUuidOf(size_t size, const std::string& se_uuid) {
  SeDatastoreGetReq req;
  req.set_se_uuid(se_uuid);
  req.set_table("pool");
  req.set_uuid(std::string(size, 'u'));
  req.set_version(1);
  return req;
}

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
// table (the test holds it), then its line with Gets of pool Q, and floods
// the service with more. What its line cannot hold is refused at once; SE
// 1's Syncs are served meanwhile. The queued Gets whose callers' deadlines
// pass leave SE 2's line at once, while its workers are still held, and
// never run: SE 2's next call is queued, not refused, and served once the
// table is let go.
TEST_F(SeDatastoreCalls, OneSesFloodIsBoundedAndItsAbandonedCallsNeverRun) {
  UpdatePoolP(2);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  const CallAdmission& admission = servers_->calls->admission();
  testing::LogCapture logs;
  auto get = [](const std::string& uuid, int64_t version) {
    SeDatastoreGetReq req;
    req.set_se_uuid("se-2");
    req.set_table("pool");
    req.set_uuid(uuid);
    req.set_version(version);
    return req;
  };
  // What a call holds of the admission from its read until it ends.
  auto holds = [](const SeDatastoreGetReq& req) { return req.ByteSizeLong() + kCallOverheadBytes; };

  auto holder = db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  GetFlood flood(Se("se-2").channel(), Token("se-2"));
  flood.Send(kCallsRunningPerSe, "se-2", "pool", "pool-p", curr - 1, std::chrono::seconds(120));
  ASSERT_TRUE(testing::WaitFor([&] { return WaitingWalks() >= kCallsRunningPerSe; }, std::chrono::seconds(30)))
      << WaitingWalks();
  const size_t running = kCallsRunningPerSe * holds(get("pool-p", curr - 1));

  // SE 2's line filled: every call read and queued, holding its bytes.
  flood.Send(static_cast<int>(kCallsWaitingPerSe), "se-2", "pool", "pool-q", curr - 1, std::chrono::seconds(10));
  const size_t full = running + kCallsWaitingPerSe * holds(get("pool-q", curr - 1));
  ASSERT_TRUE(testing::WaitFor([&] { return admission.BytesHeld("se-2") == full; }, std::chrono::seconds(30)))
      << admission.BytesHeld("se-2") << " bytes held of " << full;
  // Refused while nothing of SE 2 can run: at once, not after a wait.
  const size_t excess = 2000 - kCallsWaitingPerSe;
  flood.Send(static_cast<int>(excess), "se-2", "pool", "pool-q", curr - 1, std::chrono::seconds(5));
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

  // The callers of the queued Gets give up, and their calls leave SE 2's
  // line, though its workers are still held: only the running calls hold
  // bytes.
  EXPECT_TRUE(testing::WaitFor([&] { return flood.done() == flood.sent() - kCallsRunningPerSe; },
                               std::chrono::seconds(60)))
      << flood.done() << " of " << flood.sent();
  EXPECT_TRUE(testing::WaitFor([&] { return admission.BytesHeld("se-2") == running; }, std::chrono::seconds(30)))
      << admission.BytesHeld("se-2") << " bytes held, " << running << " by the running calls";
  // SE 2's next call takes a place in its line, and runs once the table
  // is let go; none of the abandoned ones does.
  const SeDatastoreGetReq next_req = get("pool-p", curr);
  RawGetFlood next(Se("se-2").channel(), Token("se-2"), next_req);
  next.Send(1, std::chrono::seconds(60));
  EXPECT_TRUE(
      testing::WaitFor([&] { return admission.BytesHeld("se-2") == running + holds(next_req) || next.done() == 1; },
                       std::chrono::seconds(30)));
  EXPECT_EQ(next.done(), 0u) << next.Outcomes();
  holder->Rollback();
  syncs.join();
  ASSERT_TRUE(testing::WaitFor([&] { return next.done() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(next.Count(grpc::StatusCode::OK, ""), 1u) << next.Outcomes();
  EXPECT_TRUE(testing::WaitFor([&] { return flood.served() == static_cast<size_t>(kCallsRunningPerSe); }));
  EXPECT_EQ(LinesWith(logs, "GET from se-2 for pool-q"), 0u);
  // Each count is written when its period (10 s) ends.
  const auto period = std::chrono::seconds(20);
  EXPECT_TRUE(testing::WaitFor([&] { return logs.Contains(google::GLOG_WARNING, "refused "); }, period));
  EXPECT_TRUE(testing::WaitFor([&] { return logs.Contains(google::GLOG_INFO, "dropped "); }, period));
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

// What a Get or Sync that cannot be taken is answered, with a valid token:
// each refused at once, saying why, and the service goes on.
TEST_F(SeDatastoreCalls, RequestsThatCannotBeTakenAreRefusedSayingWhy) {
  SetUpStore();
  SeDatastoreSyncReq big_sync;
  big_sync.set_uuid(std::string(kSeCallRequestLimit, 's'));
  const std::string big = big_sync.SerializeAsString();
  struct Case {
    std::string name, bytes, method;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"garbage", "\xff\xff\xff\xff\x0f", "/SeDatastoreRpc/Get", grpc::StatusCode::INTERNAL,
       "undecodable SeDatastoreGetReq of 5 bytes"},
      {"large sync", big, "/SeDatastoreRpc/Sync", grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (" + std::to_string(big.size()) + " vs. 16384)"},
      {"no such method", "", "/SeDatastoreRpc/Put", grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const Case& c : cases) {
    RawGetFlood call(Se("se-1").channel(), Token("se-1"), c.bytes, c.method);
    call.Send(1, std::chrono::seconds(10));
    ASSERT_TRUE(testing::WaitFor([&] { return call.done() == 1; })) << c.name;
    EXPECT_EQ(call.Count(c.code, c.text), 1u) << c.name << ": " << call.Outcomes();
  }
  SeDatastoreSyncRsp rsp;
  EXPECT_TRUE(Se("se-1").Sync(&rsp).ok());
}

// Gets of 16 MiB from a caller without a token: each is refused before its
// message is read, so the role's memory hardly moves (it took in and parsed
// each one before).
TEST_F(SeDatastoreCalls, LargeMessagesWithoutATokenAreNotTakenIn) {
  SetUpStore();
  const size_t size = (size_t{16} << 20) - 1024;
  RawGetFlood flood(Se("se-1").channel(), "", GetWithUuidOf(size, "se-1"));
  const int64_t before = ProcStatusKiB("VmRSS:");
  ResetPeakRss();
  flood.Send(40, std::chrono::seconds(60));
  ASSERT_TRUE(testing::WaitFor([&] { return flood.done() == flood.sent(); }, std::chrono::seconds(120)))
      << flood.Outcomes();
  const int64_t grew_kib = ProcStatusKiB("VmHWM:") - before;
  EXPECT_EQ(flood.Count(grpc::StatusCode::UNAUTHENTICATED, "failed to authenticate"), 40u) << flood.Outcomes();
  // 40 messages of 16 MiB are 640 MiB; a few MiB is what these cost.
  RecordProperty("peak_growth_kib", std::to_string(grew_kib));
  EXPECT_LT(grew_kib, 96 * 1024) << "the peak grew by " << grew_kib / 1024 << " MiB";
}

// 304 Gets of 15 MiB from 16 SEs with valid tokens, all at once: each is
// refused with gRPC's own code 8 at the 4 MiB receive limit, none is
// served, and the service goes on. What the reads take in meanwhile is
// recorded (peak_growth_kib), not bounded here: the gRPC library reads a
// message whole before it checks its length. What they leave in the
// allocator is given back after them (honest calls ask for no such trim).
TEST_F(SeDatastoreCalls, LargeMessagesWithATokenAreRefusedAtTheReceiveLimit) {
  SetUpStore();
  const size_t size = size_t{15} << 20;
  const size_t wire = GetWithUuidOf(size, "big-0").ByteSizeLong();
  std::vector<std::unique_ptr<RawGetFlood>> floods;
  for (int i = 0; i < 16; ++i) {
    const std::string se = "big-" + std::to_string(i);
    floods.push_back(std::make_unique<RawGetFlood>(Se(se).channel(), Token(se), GetWithUuidOf(size, se)));
  }
  SeDatastoreSyncRsp synced;
  ASSERT_TRUE(Se("se-1").Sync(&synced).ok());
  EXPECT_EQ(servers_->freed->TrimsForTest(), 0);
  const int64_t before = ProcStatusKiB("VmRSS:");
  ResetPeakRss();
  for (auto& flood : floods) flood->Send(19, std::chrono::seconds(120));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return std::all_of(floods.begin(), floods.end(), [](auto& f) { return f->done() == f->sent(); }); },
      std::chrono::seconds(180)));
  const int64_t grew_kib = ProcStatusKiB("VmHWM:") - before;
  size_t too_large = 0;
  for (auto& flood : floods) {
    too_large += flood->Count(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "Received message larger than max (" + std::to_string(wire) + " vs. 4194304)");
  }
  RecordProperty("peak_growth_kib", std::to_string(grew_kib));
  std::printf("304 Gets of 15 MiB with valid tokens: peak grew by %lld MiB\n", static_cast<long long>(grew_kib / 1024));
  size_t served = 0;
  for (auto& flood : floods) served += flood->Count(grpc::StatusCode::OK, "");
  EXPECT_EQ(served, 0u);
  EXPECT_GT(too_large, 0u) << floods[0]->Outcomes();
  EXPECT_TRUE(testing::WaitFor([&] { return servers_->freed->TrimsForTest() > 0; }));
  // The service goes on.
  SeDatastoreSyncRsp rsp;
  EXPECT_TRUE(Se("se-1").Sync(&rsp).ok());
  RecordProperty("after_kib", std::to_string(ProcStatusKiB("VmRSS:") - before));
}

// One SE's Gets with a uuid of nearly 4 MiB, while its workers wait on the
// locked diff table: each is refused at once as too large, none queued, and
// the role's memory stays near where it was (each held its request while
// queued before: about 1 GiB for these).
TEST_F(SeDatastoreCalls, LargeQueuedGetsAreRefusedBeforeTheyAreQueued) {
  UpdatePoolP(2);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  auto holder = db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  GetFlood waiting(Se("se-2").channel(), Token("se-2"));
  waiting.Send(kCallsRunningPerSe, "se-2", "pool", "pool-p", curr - 1, std::chrono::seconds(120));
  ASSERT_TRUE(testing::WaitFor([&] { return WaitingWalks() >= kCallsRunningPerSe; }, std::chrono::seconds(30)));

  const size_t size = kSeMessageLimit - 1024;
  RawGetFlood flood(Se("se-2").channel(), Token("se-2"), GetWithUuidOf(size, "se-2"));
  const int64_t before = ProcStatusKiB("VmRSS:");
  ResetPeakRss();
  flood.Send(300, std::chrono::seconds(60));
  const bool all_answered = testing::WaitFor([&] { return flood.done() == flood.sent(); }, std::chrono::seconds(60));
  const int64_t grew_kib = ProcStatusKiB("VmHWM:") - before;
  holder->Rollback();
  // A few messages read at a time and the first window of each waiting
  // one, with what the allocator keeps of them: 80-150 MiB here.
  RecordProperty("peak_growth_kib", std::to_string(grew_kib));
  EXPECT_LT(grew_kib, 320 * 1024) << "the peak grew by " << grew_kib / 1024 << " MiB";
  ASSERT_TRUE(all_answered) << flood.done() << " of " << flood.sent() << "\n" << flood.Outcomes();
  // Refused as too large once read, or at once (unread) when its SE's
  // line of calls waiting to be read was full.
  const size_t wire = GetWithUuidOf(size, "se-2").ByteSizeLong();
  const size_t too_large = flood.Count(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                       "Received message larger than max (" + std::to_string(wire) + " vs. 16384)");
  const size_t line_full =
      flood.Count(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls of this se waiting (256); try again later");
  EXPECT_EQ(too_large + line_full, 300u) << flood.Outcomes();
  EXPECT_GE(too_large, 300u - 256u) << flood.Outcomes();
}

// Gets small enough to be taken, queued behind an SE's waiting workers:
// what its queued calls hold is bounded in bytes, the rest refused at once
// saying so; the bytes are given back as the calls end.
TEST_F(SeDatastoreCalls, QueuedCallsOfAnSeHoldBoundedBytes) {
  UpdatePoolP(2);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  const CallAdmission& admission = servers_->calls->admission();
  auto holder = db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLE \"infrastructure_diff\" IN ACCESS EXCLUSIVE MODE").ok());
  GetFlood waiting(Se("se-2").channel(), Token("se-2"));
  waiting.Send(kCallsRunningPerSe, "se-2", "pool", "pool-p", curr - 1, std::chrono::seconds(120));
  ASSERT_TRUE(testing::WaitFor([&] { return WaitingWalks() >= kCallsRunningPerSe; }, std::chrono::seconds(30)));

  const size_t size = 12 * 1024;
  RawGetFlood flood(Se("se-2").channel(), Token("se-2"), GetWithUuidOf(size, "se-2"));
  flood.Send(300, std::chrono::seconds(20));
  const size_t per_call = GetWithUuidOf(size, "se-2").ByteSizeLong() + kCallOverheadBytes;
  const size_t fit = admission.limits().bytes_per_se / per_call;
  // Refused for its bytes, or (as before) because the line of calls
  // waiting to be read was full; what is left queued fits the bound.
  const std::string bytes_full = "calls of this se waiting hold too many bytes (1048576); try again later";
  const std::string line_full = "too many calls of this se waiting (256); try again later";
  auto refused = [&] {
    return flood.Count(grpc::StatusCode::RESOURCE_EXHAUSTED, bytes_full) +
           flood.Count(grpc::StatusCode::RESOURCE_EXHAUSTED, line_full);
  };
  EXPECT_TRUE(testing::WaitFor([&] { return refused() >= 300 - fit; }, std::chrono::seconds(30))) << flood.Outcomes();
  EXPECT_GT(flood.Count(grpc::StatusCode::RESOURCE_EXHAUSTED, bytes_full), 0u) << flood.Outcomes();
  EXPECT_LE(admission.BytesHeld("se-2"), admission.limits().bytes_per_se);
  EXPECT_GE(admission.BytesHeld("se-2"), (fit - kCallsRunningPerSe) * per_call);
  // Another SE's calls are not held back by it.
  SeDatastoreSyncRsp rsp;
  EXPECT_TRUE(Se("se-1").Sync(&rsp).ok());

  holder->Rollback();
  EXPECT_TRUE(testing::WaitFor([&] { return flood.done() == flood.sent(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(testing::WaitFor([&] { return admission.BytesHeld() == 0; })) << admission.BytesHeld();
}

// Twenty SEs with valid tokens each hold two Gets (or Syncs) whose
// request never arrives, and open them again as soon as the service ends
// them: more than every read slot there is. Another SE's Syncs are answered
// all the same, each within the bound a request has to arrive (2 s) and
// some margin; the stalled calls end saying why, counted in the log.
TEST_F(SeDatastoreCalls, SlowSendersHoldBackNoOtherSesCallsBeyondTheReadBound) {
  SetUpStore();
  testing::LogCapture logs;
  std::vector<std::unique_ptr<StalledCalls>> stalled;
  for (int i = 0; i < 20; ++i) {
    const std::string se = "slow-" + std::to_string(i);
    stalled.push_back(std::make_unique<StalledCalls>(Se(se).channel(), Token(se),
                                                     i % 2 == 0 ? "/SeDatastoreRpc/Get" : "/SeDatastoreRpc/Sync"));
    stalled.back()->Open(2, /*again=*/true);
  }
  const CallAdmission& admission = servers_->calls->admission();
  // As many slots as SEs that never sent a request may hold.
  ASSERT_TRUE(testing::WaitFor([&] { return admission.Reading() == admission.limits().reads_untried; }));

  testing::SeDatastoreStandin& se1 = Se("se-1");
  testing::SeDatastoreStandin::CallOptions within;
  within.deadline = std::chrono::seconds(12);
  for (int i = 0; i < 8; ++i) {
    SeDatastoreSyncRsp rsp;
    grpc::Status s = se1.Sync(&rsp, "se-1", within);
    ASSERT_TRUE(s.ok()) << "sync " << i << ": " << s.error_code() << " " << s.error_message();
  }
  SeDatastoreObject got;
  grpc::Status s = se1.Get("pool", "pool-p", store().CurrVersion(), &got, "se-1", within);
  EXPECT_TRUE(s.ok()) << s.error_message();

  for (auto& calls : stalled) calls->StopOpening();
  auto too_slow = [&] {
    size_t n = 0;
    for (auto& calls : stalled) n += calls->Ended(grpc::StatusCode::DEADLINE_EXCEEDED, "request not received within 2s");
    return n;
  };
  // The 40 calls left open are read a few at a time (reads_untried: these
  // SEs never sent a request), each ended 2 s after it came or, read later,
  // after the grace (250 ms) from its read's start.
  const auto all_read = std::chrono::seconds(2 + 40 / 4 / admission.limits().reads_untried + 20);
  EXPECT_TRUE(testing::WaitFor([&] { return too_slow() >= 40u; }, all_read)) << stalled.front()->Outcomes();
  EXPECT_TRUE(testing::WaitFor(
      [&] { return logs.Contains(google::GLOG_WARNING, "too large or too slow to arrive (last of se slow-"); },
      std::chrono::seconds(20)));
}

// However many SEs hold back their requests and reopen each call the
// service ends: a hundred such SEs (and a few calls each waiting in line
// before an honest SE's), a hundred with one call each, as many calls open
// as an SE new to the service (se-2, whose first call this is), or 17 SEs
// keeping 256 silent Gets each, more than the whole waiting line: another
// SE's Syncs are all answered, each within the read bound (2 s) and its own
// service time, with a deadline of 5 s (before, with a hundred such SEs, 6
// of 15 missed it).
TEST_F(SeDatastoreCalls, NoNumberOfSlowSendersHoldsAnHonestSeBeyondTheReadBound) {
  SetUpStore();
  struct Case {
    const char* name;
    const char* key;
    int ses, calls;
    const char* honest;
  } cases[] = {{"a hundred slow senders", "hundred", 100, 4, "se-1"},
               {"a hundred slow senders of one call each, and a new SE", "single", 100, 1, "se-2"},
               {"the waiting line filled", "line_full", 17, 256, "se-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<StalledCalls>> stalled;
    for (int i = 0; i < c.ses; ++i) {
      const std::string se = std::string(c.key) + "-slow-" + std::to_string(i);
      stalled.push_back(std::make_unique<StalledCalls>(Se(se).channel(), Token(se),
                                                       i % 2 == 0 ? "/SeDatastoreRpc/Get" : "/SeDatastoreRpc/Sync"));
      stalled.back()->Open(c.calls, /*again=*/true);
    }
    const CallAdmission& admission = servers_->calls->admission();
    const size_t waiting = std::min<size_t>(static_cast<size_t>(c.ses * c.calls) - admission.limits().reads_in_all,
                                            admission.limits().unread_in_all);
    ASSERT_TRUE(testing::WaitFor([&] { return admission.Unread() >= waiting * 9 / 10; }, std::chrono::seconds(60)))
        << admission.Unread();
    // Past the first round of ends, so every slow SE is known as slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    testing::SeDatastoreStandin& honest = Se(c.honest);
    testing::SeDatastoreStandin::CallOptions within;
    within.deadline = std::chrono::seconds(5);
    int answered = 0;
    std::string failures;
    int64_t longest_ms = 0;
    for (int i = 0; i < 12; ++i) {
      SeDatastoreSyncRsp rsp;
      const auto sent = std::chrono::steady_clock::now();
      grpc::Status s = honest.Sync(&rsp, c.honest, within);
      longest_ms = std::max<int64_t>(longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - sent)
                                                     .count());
      if (s.ok()) {
        ++answered;
      } else {
        failures += std::to_string(s.error_code()) + " " + s.error_message() + "; ";
      }
    }
    RecordProperty(std::string(c.key) + "_longest_sync_ms", std::to_string(longest_ms));
    EXPECT_EQ(answered, 12) << failures << " longest " << longest_ms << " ms";
    for (auto& calls : stalled) calls->StopOpening();
    stalled.clear();
    ASSERT_TRUE(testing::WaitFor([&] { return admission.Unread() == 0 && admission.Reading() == 0; },
                                 std::chrono::seconds(30)));
  }
}

// One SE opens more Subscribe streams than an SE needs and sends nothing on
// them: those beyond its bound are refused at once, the others end when no
// first message came in time, and the SE subscribes again as usual.
class SeDatastoreStreamBounds : public SeDatastoreCalls {
 protected:
  void Tune(SeDatastore::Options& o) override { o.first_message_within = std::chrono::milliseconds(1500); }
};

TEST_F(SeDatastoreStreamBounds, StreamsBeyondAnSesBoundAndSilentStreamsEnd) {
  SetUpStore();
  testing::LogCapture logs;
  testing::SeDatastoreStandin& se1 = Se("se-1");
  const size_t bound = store().options().subscriptions_per_se;
  std::vector<std::unique_ptr<testing::SeDatastoreStandin::Stream>> silent;
  for (size_t i = 0; i < bound; ++i) silent.push_back(se1.Open({}));
  ASSERT_TRUE(testing::WaitFor([&] { return servers_->subscriptions->OpenOfSeForTest("se-1") == bound; }));
  std::vector<std::unique_ptr<testing::SeDatastoreStandin::Stream>> beyond;
  for (int i = 0; i < 50; ++i) beyond.push_back(se1.Open({}));
  for (auto& stream : beyond) {
    grpc::Status s = stream->Wait();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "too many subscriptions of this se (" + std::to_string(bound) + "); try again later");
  }
  // Another SE is not held back by se-1's streams.
  auto other = Se("se-2").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-2")->ClientCount() == 1; }));

  for (auto& stream : silent) {
    grpc::Status s = stream->Wait();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(s.error_message(), "no first message within 1.5s");
  }
  ASSERT_TRUE(testing::WaitFor([&] { return servers_->subscriptions->OpenOfSeForTest("se-1") == 0; }));
  auto stream = se1.Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  std::optional<SeDatastoreNotification> n = stream->Next(std::chrono::seconds(30));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
  EXPECT_EQ(store().FindSe("se-2")->ClientCount(), 1u);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return logs.Contains(google::GLOG_WARNING,
                             "subscriptions, too many of one se or without a first message in time (last of se se-1)");
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kuv::controller::sedatastore
