// Subscribe and Sync over real gRPC: refusals, the fast-forward and its
// hand-over to live delivery, flow control and acknowledgements.
#include <atomic>
#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "grpcpp/generic/generic_stub.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

using testing::SeDatastoreStandin;

// The refusal tables call the stand-ins from lambdas.
class SeDatastoreSubscribe : public ServedSds {
 public:
  using ServedSds::Se;
};

struct Refusal {
  const char* name;
  std::function<grpc::Status(SeDatastoreSubscribe&)> call;
  grpc::StatusCode code;
  std::string text;  // a prefix of the status text
};

TEST_F(SeDatastoreSubscribe, RefusalsBeforeSetup) {
  // Every method: the token first, then the set-up state.
  const Refusal cases[] = {
      {"subscribe", [](auto& t) { return t.Se("se-1").Subscribe(0)->Wait(); }, grpc::StatusCode::UNAVAILABLE,
       "still setting up se datastore"},
      {"sync",
       [](auto& t) {
         SeDatastoreSyncRsp rsp;
         return t.Se("se-1").Sync(&rsp);
       },
       grpc::StatusCode::UNAVAILABLE, "still setting up se datastore"},
      {"get",
       [](auto& t) {
         SeDatastoreObject out;
         return t.Se("se-1").Get("pool", "pool-p", 0, &out);
       },
       grpc::StatusCode::UNAVAILABLE, "still setting up se datastore"},
      {"subscribe without token",
       [](auto& t) { return t.Se("se-1").Open({.with_token = false})->Wait(); }, grpc::StatusCode::UNAUTHENTICATED,
       "failed to authenticate"},
      {"sync without token",
       [](auto& t) {
         SeDatastoreSyncRsp rsp;
         return t.Se("se-1").Sync(&rsp, "se-1", {.with_token = false});
       },
       grpc::StatusCode::UNAUTHENTICATED, "failed to authenticate"},
  };
  for (const Refusal& c : cases) {
    grpc::Status s = c.call(*this);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    EXPECT_EQ(s.error_message(), c.text) << c.name;
  }
}

TEST_F(SeDatastoreSubscribe, RefusalsAfterSetup) {
  // A diff before Setup: the table's floor is version 1.
  UpdatePoolP(1);
  SetUpStore();
  ServiceEngine empty_cloud = MakeSeObject("se-3", "");
  ASSERT_TRUE(controller_->SaveThroughModel("ServiceEngine", empty_cloud).ok());
  const Refusal cases[] = {
      {"named SE is not the token's",
       [](auto& t) {
         auto s = t.Se("se-2", "se-1").Open({});
         s->Send("se-2", 1);
         return s->Wait();
       },
       grpc::StatusCode::UNAUTHENTICATED, "failed to authenticate"},
      // Nothing is sent: the version is checked before the first message.
      {"software version mismatch",
       [](auto& t) { return t.Se("se-1").Open({.se_version = "22.1.1(1) 2022-01-01"})->Wait(); },
       grpc::StatusCode::FAILED_PRECONDITION,
       std::string("version mismatch (controller: ") + kTestControllerVersion + ", se: 22.1.1(1) 2022-01-01)"},
      // Below the version the store was loaded at (and below the oldest kept
      // diff): not one this process followed.
      {"below the load's version", [](auto& t) { return t.Se("se-1").Subscribe(0)->Wait(); },
       grpc::StatusCode::NOT_FOUND,
       "se at version 0, below version "},
      {"unknown SE", [](auto& t) { return t.Se("se-9").Subscribe(1)->Wait(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "record not found"},
      {"SE row with an empty cloud", [](auto& t) { return t.Se("se-3").Subscribe(1)->Wait(); },
       grpc::StatusCode::INVALID_ARGUMENT, "Bad pb in DB for se-3: "},
      {"stream closed before the first message",
       [](auto& t) {
         auto s = t.Se("se-1").Open({});
         s->CloseSend();
         return s->Wait();
       },
       grpc::StatusCode::UNKNOWN, "EOF"},
  };
  for (const Refusal& c : cases) {
    grpc::Status s = c.call(*this);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    EXPECT_EQ(s.error_message().rfind(c.text, 0), 0u) << c.name << ": " << s.error_message();
  }
  // The right version passes the check.
  SeDatastoreSyncRsp rsp;
  EXPECT_TRUE(Se("se-1").Sync(&rsp, "se-1", {.se_version = kTestControllerVersion}).ok());
  // Refused streams leave no client behind.
  EXPECT_EQ(store().FindSe("se-1")->ClientCount(), 0u);
}

TEST_F(SeDatastoreSubscribe, FastForwardChunksAndWhatItLeavesOut) {
  SetUpStore();
  const int64_t start = store().CurrVersion();
  // 250 versions: pool updates, a deletion of Q (left out), a virtual
  // service runtime change and a deletion of the virtual service.
  UpdatePoolP(246);
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &pool_q_, nullptr).ok());
  VirtualServiceRuntime rt2 = MakeRuntime("vs-a", {{"se-1"}, {"se-2"}});
  ASSERT_TRUE(controller_->RecordDiff("VirtualServiceRuntime", "vs-a", &rt_a_, &rt2).ok());
  UpdatePoolP(1);
  ASSERT_TRUE(controller_->RecordDiff("VirtualService", "vs-a", &vs_a_, nullptr).ok());
  ASSERT_TRUE(StoreCaughtUp());
  const int64_t end = store().CurrVersion();
  ASSERT_EQ(end - start, 250);

  // The chunks: 100, 100 and 50 versions.
  std::vector<int64_t> steps;
  size_t total = 0;
  for (int64_t at = start; at < end;) {
    std::vector<NotificationPtr> ns;
    int64_t to = 0;
    ASSERT_TRUE(store().GetNotifications(at, end, &ns, &to).ok());
    steps.push_back(to - at);
    total += ns.size();
    at = to;
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{100, 100, 50}));
  EXPECT_EQ(total, 249u);
  // A range beyond the current version is an internal error.
  std::vector<NotificationPtr> ns;
  int64_t to = 0;
  grpc::Status beyond = store().GetNotifications(start, end + 5, &ns, &to);
  EXPECT_EQ(beyond.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(beyond.error_message(), "bad version " + std::to_string(end + 5) + ": controller max version at " +
                                        std::to_string(end));

  // Over the stream: every version but Q's deletion, in order, without
  // objects; the virtual service's family as its placement view.
  auto stream = Se("se-2").Subscribe(start);
  std::vector<SeDatastoreNotification> got = stream->Take(249);
  ASSERT_EQ(got.size(), 249u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].version(), got[i].version());
  for (const auto& n : got) {
    EXPECT_FALSE(n.has_object()) << n.ShortDebugString();
    EXPECT_NE(n.uuid(), "pool-q");
  }
  EXPECT_EQ(got[246].table(), "virtualservicese");
  EXPECT_EQ(got[246].uuid(), "vs-a");
  EXPECT_EQ(got[248].table(), "virtualservicese");
  EXPECT_EQ(got[248].version(), end);
  EXPECT_EQ(got[0].table(), "pool");
  EXPECT_FALSE(stream->Next(std::chrono::milliseconds(200)).has_value());
}

// A version above the current one was never served here: it belongs to a
// sequence of the diff table that is gone, so the SE is told to sync.
TEST_F(SeDatastoreSubscribe, AtTheCurrentVersionGoesLiveAboveItSyncsAgain) {
  UpdatePoolP(3);
  SetUpStore();
  const int64_t curr = store().CurrVersion();
  auto at = Se("se-1").Subscribe(curr);
  grpc::Status above = Se("se-1").Subscribe(curr + 50)->Wait();
  EXPECT_EQ(above.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(above.error_message(), "versions restarted: se at " + std::to_string(curr + 50) + ", controller at " +
                                       std::to_string(curr) + "; sync again");
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  auto n = at->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
  EXPECT_EQ(n->table(), "pool");
  EXPECT_EQ(n->object().pool_object().name(), pool_p_.name());
}

// A writer commits changes of P (placed on SE 1 through A) while SE 1
// subscribes from an older version: every version arrives once, in order,
// across the fast-forward and the live part.
TEST_F(SeDatastoreSubscribe, HandOverNeitherMissesNorRepeats) {
  SetUpStore();
  const int64_t start = store().CurrVersion();
  UpdatePoolP(120);
  std::atomic<bool> subscribed{false};
  // Stopped by its stop token, also when an assertion below returns early.
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A subscription whose queue overflows is ended by design (a slow
      // reader): the writer stays within the queue while the stream catches
      // up, which on a loaded machine can be slower than the commits.
      const auto* se = subscribed ? store().FindSe("se-1") : nullptr;
      if (se != nullptr && se->Diagnostics().second >= 64) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      UpdatePoolP(1);
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() > start + 130; }));
  subscribed = true;
  auto stream = Se("se-1").Subscribe(start);
  ASSERT_TRUE(testing::WaitFor([&] { return store().CurrVersion() > start + 400; }, std::chrono::seconds(60)));
  writer.request_stop();
  writer.join();
  ASSERT_TRUE(StoreCaughtUp());
  const int64_t end = store().CurrVersion();
  std::vector<SeDatastoreNotification> got = stream->Take(static_cast<size_t>(end - start));
  ASSERT_EQ(got.size(), static_cast<size_t>(end - start));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].version(), start + 1 + static_cast<int64_t>(i));
    EXPECT_EQ(got[i].uuid(), "pool-p");
  }
  EXPECT_FALSE(stream->Next(std::chrono::milliseconds(200)).has_value());
}

TEST_F(SeDatastoreSubscribe, QueueOverflowEndsOnlyTheStalledStream) {
  SetUpStore();
  auto stalled = Se("se-1").Subscribe(store().CurrVersion(), /*read=*/false);
  auto reading = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 2; }));
  // Notifications big enough that the stalled stream's transport window
  // fills and its queue of 128 overflows.
  const std::string padding(16 * 1024, 'x');
  testing::LogCapture logs;
  // Written in chunks that the reading SE takes before the next: its own
  // queue never holds more than a chunk, however slowly a loaded machine
  // ships it, while the stalled one's overflows.
  std::vector<SeDatastoreNotification> got;
  int64_t last = 0;
  for (int chunk = 0; chunk < 8; ++chunk) {
    last = UpdatePoolP(50, padding).back();
    while (got.empty() || got.back().version() < last) {
      auto n = reading->Next();
      ASSERT_TRUE(n.has_value()) << "the reading stream ended after " << got.size();
      got.push_back(std::move(*n));
    }
  }
  ASSERT_TRUE(StoreCaughtUp());
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.back().version(), last);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  // The stalled SE reads again: what was sent, then the end.
  grpc::Status end = stalled->Wait();
  EXPECT_EQ(end.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(end.error_message(), "closing client because queue is too full");
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "SUBSCRIBE CHAN ERROR: closing client because queue is too full"));
  // The other stream goes on.
  const int64_t v = UpdatePoolP(1).back();
  auto next = reading->Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->version(), v);
}

TEST_F(SeDatastoreSubscribe, AcknowledgementsOnlyRaise) {
  UpdatePoolP(12);
  SetUpStore();
  auto a = Se("se-1").Subscribe(store().CurrVersion());
  auto b = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 2; }));
  ASSERT_TRUE(a->Send("se-1", 10));
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->Diagnostics().first == 10; }));
  ASSERT_TRUE(b->Send("whoever", 7));
  // The debug status shows the higher one.
  RPCRequest req;
  req.set_obj_type(SEDATASTORESTATUS);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::unique_ptr<RPCResponse> rsp = DebugRead(store(), req);
  ASSERT_NE(rsp, nullptr);
  bool seen = false;
  for (const auto& se : rsp->resource().se_datastore_status().ses()) {
    if (se.uuid() != "se-1") continue;
    seen = true;
    EXPECT_EQ(se.version(), 10);
    EXPECT_TRUE(se.is_connected());
  }
  EXPECT_TRUE(seen);
}

TEST_F(SeDatastoreSubscribe, ClosingTheSendingSideEndsAfterTheFastForward) {
  SetUpStore();
  const int64_t start = store().CurrVersion();
  UpdatePoolP(150);
  ASSERT_TRUE(StoreCaughtUp());
  auto s = Se("se-1").Subscribe(start);
  s->CloseSend();
  std::vector<SeDatastoreNotification> got = s->Take(150);
  EXPECT_EQ(got.size(), 150u);
  grpc::Status end = s->Wait();
  EXPECT_EQ(end.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(end.error_message(), "EOF");
  EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
}

TEST_F(SeDatastoreSubscribe, DroppedStreamLeavesItsRecord) {
  SetUpStore();
  auto gone = Se("se-1").Subscribe(store().CurrVersion());
  auto other = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 2; }));
  UpdatePoolP(5);
  gone->Drop();
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  std::vector<SeDatastoreNotification> got = other->Take(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back().version(), v);
  // The dropped stream's subscription goes with the last of its holders,
  // which may be a moment after the SE's record let go of it.
  EXPECT_TRUE(testing::WaitFor([&] { return servers_->subscriptions->OpenForTest() == 1u; }))
      << servers_->subscriptions->OpenForTest() << " open";
}

// A plain stop's first step ends every subscription, those open and any
// opened after it (an SE subscribes again at once), while Gets go on: the
// server's shutdown then waits only for calls that end by themselves.
TEST_F(SeDatastoreSubscribe, EndingTheSubscriptionsEndsThoseOpenedLaterToo) {
  SetUpStore();
  auto open = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  servers_->EndSubscriptions();
  EXPECT_EQ(open->Wait().error_code(), grpc::StatusCode::CANCELLED);
  // A deadline of its own, so that a stream left open fails the test.
  auto later = Se("se-2").Open({.stream_deadline = std::chrono::seconds(20)});
  later->Send("se-2", store().CurrVersion());
  EXPECT_EQ(later->Wait().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testing::WaitFor([&] { return servers_->subscriptions->OpenForTest() == 0; }));
  SeDatastoreObject got;
  const grpc::Status get = Se("se-1").Get("pool", "pool-p", store().CurrVersion(), &got);
  EXPECT_TRUE(get.ok()) << get.error_message();
}

// A stream of raw messages: each of messages is written, after
// between(i) for the i-th; then the SE's side is closed. The status.
grpc::Status RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& token,
                       const std::vector<std::string>& messages, const std::function<void(size_t)>& between) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("grpctoken", token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::CompletionQueue cq;
  auto rw = generic.PrepareCall(&ctx, "/SeDatastoreRpc/Subscribe", &cq);
  void* tag = nullptr;
  bool ok = false;
  rw->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  for (size_t i = 0; i < messages.size(); ++i) {
    between(i);
    grpc::Slice slice(messages[i]);
    grpc::ByteBuffer buffer(&slice, 1);
    rw->Write(buffer, reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
  }
  rw->WritesDone(reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  grpc::Status status;
  rw->Finish(&status, reinterpret_cast<void*>(4));
  while (cq.Next(&tag, &ok)) {
    if (tag == reinterpret_cast<void*>(4)) break;
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST_F(SeDatastoreSubscribe, MalformedAndOversizedFirstMessages) {
  SetUpStore();
  auto raw_stream = [&](const std::string& bytes) {
    return RawStream(Se("se-1").channel(), Token("se-1"), {bytes}, [](size_t) {});
  };
  grpc::Status malformed = raw_stream(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
  EXPECT_FALSE(malformed.ok());
  grpc::Status oversized = raw_stream(std::string(5 * 1024 * 1024, 'x'));
  EXPECT_EQ(oversized.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The service goes on serving.
  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  const int64_t v = UpdatePoolP(1).back();
  auto n = s->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
}

TEST_F(SeDatastoreSubscribe, StreamsSurviveADatabaseRestart) {
  SetUpStore();
  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  UpdatePoolP(1);
  ASSERT_TRUE(s->Next().has_value());
  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  // The watcher's reads fail meanwhile and succeed again; the stream stays.
  std::vector<int64_t> v;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto txn = db().Begin();
    return txn.ok();
  }));
  v = UpdatePoolP(2);
  std::vector<SeDatastoreNotification> got = s->Take(2, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].version(), v[1]);
  // Sync and new subscriptions work again too.
  SeDatastoreSyncRsp rsp;
  ASSERT_TRUE(Se("se-1").Sync(&rsp).ok());
  EXPECT_EQ(rsp.version(), v[1]);
}

// While the database is away the diff watcher tries again at growing
// intervals and says so once; once it is back the watcher says so and
// streams the changes made since.
TEST_F(SeDatastoreSubscribe, ADatabaseAwayIsLoggedOnceAndFollowedAgainWhenBack) {
  SetUpStore();
  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  testing::LogCapture log;
  auto failures = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += absl::StrContains(line.text, "Error getting diffs from DB: ") ? 1 : 0;
    return n;
  };
  env_->pg()->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return failures() > 0; }, std::chrono::seconds(20)));
  // A window of the outage: a watcher polling every 10 ms logged a line for
  // each read in it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(failures(), 1);

  std::string error;
  ASSERT_TRUE(env_->pg()->Restart(&error)) << error;
  ASSERT_TRUE(testing::WaitFor([&] { return db().Begin().ok(); }));
  const int64_t v = UpdatePoolP(1).back();
  auto n = s->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), v);
  // Said once the read that brought the change returns, which is after the
  // change went out to the stream.
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "diffs read from DB again after "); }));
  EXPECT_EQ(failures(), 1);
}

TEST_F(SeDatastoreSubscribe, SyncTellsVersionAndPlacement) {
  UpdatePoolP(4);
  SetUpStore();
  SeDatastoreSyncRsp one, two;
  ASSERT_TRUE(Se("se-1").Sync(&one).ok());
  EXPECT_EQ(one.version(), store().CurrVersion());
  EXPECT_EQ(std::vector<std::string>(one.vs_uuids().begin(), one.vs_uuids().end()),
            std::vector<std::string>{"vs-a"});
  ASSERT_TRUE(Se("se-2").Sync(&two).ok());
  EXPECT_EQ(two.version(), store().CurrVersion());
  EXPECT_EQ(two.vs_uuids_size(), 0);
  SeDatastoreSyncRsp other;
  grpc::Status s = Se("se-1").Sync(&other, "se-2");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(s.error_message(), "failed to authenticate");
  // Each Sync refreshes the SE's cloud from its row.
  ServiceEngine moved = MakeSeObject("se-2", "cloud-2");
  moved.set_tenant_uuid("t1");
  Cloud cloud2;
  cloud2.set_uuid("cloud-2");
  cloud2.set_name("cloud-2");
  cloud2.set_tenant_uuid("admin");
  cloud2.set_vtype(CLOUD_NONE);
  ASSERT_TRUE(controller_->SaveThroughModel("Cloud", cloud2).ok());
  ASSERT_TRUE(controller_->SaveThroughModel("ServiceEngine", moved).ok());
  ASSERT_TRUE(Se("se-2").Sync(&two).ok());
  EXPECT_EQ(store().FindSe("se-2")->GetCloudUuid(), "cloud-2");
}


// A message that does not decode is a receive error of its own, not the
// end of the SE's sending side: the stream ends with it, and the log says
// which message it was.
TEST_F(SeDatastoreSubscribe, UndecodableMessagesEndWithTheReceiveError) {
  SetUpStore();
  const std::string garbage("\x0a\xff\xff\xff\xff\x0f", 6);
  struct Case {
    const char* name;
    bool first_valid;
    std::string log;
  };
  for (const Case& c : {Case{"first message", false, "SUBSCRIBE RECEIVE ERROR for : first message: "},
                        Case{"acknowledgement", true, "SUBSCRIBE RECEIVE ERROR for se-1: acknowledgement: "}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::vector<std::string> messages;
    if (c.first_valid) {
      SeDatastoreSeVersion first;
      first.set_uuid("se-1");
      first.set_version(store().CurrVersion());
      messages.push_back(first.SerializeAsString());
    }
    messages.push_back(garbage);
    grpc::Status end = RawStream(Se("se-1").channel(), Token("se-1"), messages, [&](size_t i) {
      // The acknowledgement is sent once the subscription is registered.
      if (i == 1) ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
    });
    EXPECT_EQ(end.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(end.error_message(), "undecodable SeDatastoreSeVersion of 6 bytes");
    EXPECT_TRUE(logs.Contains(google::GLOG_WARNING, c.log + "undecodable SeDatastoreSeVersion of 6 bytes"));
    EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
  }
}

// An acknowledgement larger than the service takes ends the stream with
// code 8 naming its size and the limit: gRPC refuses it before the service
// sees it, and the service's lines read the end as the cancel it is, never
// as the clean end of the SE's sending side.
TEST_F(SeDatastoreSubscribe, OversizedAcknowledgementIsNeverLoggedAsACleanEnd) {
  SetUpStore();
  for (const size_t size : {size_t{6} << 20, size_t{20} << 20}) {
    SCOPED_TRACE(size);
    SeDatastoreSeVersion first;
    first.set_uuid("se-1");
    first.set_version(store().CurrVersion());
    SeDatastoreSeVersion big;
    big.set_uuid(std::string(size, 'x'));
    const std::string big_bytes = big.SerializeAsString();
    testing::LogCapture logs;
    grpc::Status end = RawStream(Se("se-1").channel(), Token("se-1"), {first.SerializeAsString(), big_bytes},
                                 [&](size_t i) {
                                   if (i == 1) {
                                     ASSERT_TRUE(testing::WaitFor(
                                         [&] { return store().FindSe("se-1")->ClientCount() == 1; }));
                                   }
                                 });
    EXPECT_EQ(end.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
    EXPECT_TRUE(testing::WaitFor([&] { return logs.Contains(google::GLOG_INFO, "SUBSCRIBE END ERROR for se-1: "); }));
    // gRPC refuses it itself, before the service sees it, saying so.
    EXPECT_EQ(end.error_message(),
              "Received message larger than max (" + std::to_string(big_bytes.size()) + " vs. 4194304)");
    for (const auto& line : logs.Lines()) {
      if (line.text.find("SUBSCRIBE") == std::string::npos) continue;
      EXPECT_FALSE(absl::EndsWith(line.text, "EOF")) << line.text;
    }
  }
}

// The served store with a watcher that pauses long when idle and a short
// grace for writes that an ended stream's SE never takes.
class SeDatastoreSubscribeTuned : public SeDatastoreSubscribe {
 protected:
  void Tune(SeDatastore::Options& o) override {
    o.idle_poll = std::chrono::seconds(60);
    o.blocked_write_grace = std::chrono::milliseconds(500);
  }
};

// The system's own saves wake the watcher at commit, long before its idle
// pause ends; a row written by others is still read, in version order.
TEST_F(SeDatastoreSubscribeTuned, SavedChangesWakeTheWatcher) {
  SetUpStore();
  auto s = Se("se-1").Subscribe(store().CurrVersion());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  // Let the watcher find nothing and begin its pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int64_t v : UpdatePoolP(3)) {
    auto n = s->Next(std::chrono::seconds(10));
    ASSERT_TRUE(n.has_value()) << "version " << v;
    EXPECT_EQ(n->version(), v);
  }
  // A row from outside (no notification), then a saved one: both taken.
  const int64_t outside = controller_->NewestVersion() + 1;
  Pool q = pool_q_;
  q.set_name("q-outside");
  auto diff = infra::MakeDiff("Pool", "pool-q", &pool_q_, &q);
  ASSERT_TRUE(diff.ok() && diff->has_value());
  Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES (" + std::to_string(outside) +
      ", 'Pool:pool-q', '" + (*diff)->payload + "')");
  const int64_t saved = UpdatePoolP(1).back();
  auto n = s->Next(std::chrono::seconds(10));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->version(), saved);
  EXPECT_GE(store().CurrVersion(), saved);
  auto stored = store().Stored({"pool", "pool-q", ""});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(dynamic_cast<const Pool&>(*stored).name(), "q-outside");
}

// An SE that never reads: its queue overflows while a write to it is
// blocked. The subscription ends at once (logged, code 4) and its stream is
// freed after the grace, without the SE ever reading.
TEST_F(SeDatastoreSubscribeTuned, AStalledStreamIsFreedWhileItsWriteIsBlocked) {
  SetUpStore();
  auto stalled = Se("se-1").Subscribe(store().CurrVersion(), /*read=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 1; }));
  testing::LogCapture logs;
  UpdatePoolP(400, std::string(16 * 1024, 'x'));
  ASSERT_TRUE(StoreCaughtUp());
  ASSERT_TRUE(testing::WaitFor([&] { return store().FindSe("se-1")->ClientCount() == 0; }));
  EXPECT_TRUE(testing::WaitFor([&] {
    return logs.Contains(google::GLOG_INFO, "SUBSCRIBE END ERROR for se-1: closing client because queue is too full");
  }));
  EXPECT_TRUE(testing::WaitFor([&] { return servers_->subscriptions->OpenForTest() == 0; }));
  EXPECT_TRUE(logs.Contains(google::GLOG_WARNING, "SUBSCRIBE CANCEL for se-1: write still blocked 500 ms after the end"));
  EXPECT_FALSE(stalled->Wait().ok());
}

}  // namespace
}  // namespace kuv::controller::sedatastore
