// The SE RPC proxy over real gRPC on loopback and real redis loaded with the
// project's queue scripts: controller callers and the test role's service
// are task queues in this process; service engines are stand-ins with real
// tokens.
#include "controller/serpcproxy/serpcproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "controller/serpcproxy/records.h"
#include "controller/test/test_service.h"
#include "debug_controller.pb.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/envelope.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/lease.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_db.h"
#include "tests/support/se_standin.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"
#include "tests/support/in_flight.h"
#include "absl/cleanup/cleanup.h"

namespace {

using kuv::testing::FixedDiscovery;

using kuv::controller::serpcproxy::ProxyOptions;
using kuv::controller::serpcproxy::ProxyServers;
using kuv::infra::Taskqueue;
using kuv::testing::LogCapture;
using kuv::testing::RedisServer;
using kuv::testing::SeStandin;
using kuv::testing::WaitFor;
using namespace std::chrono_literals;

// A controller queue of the service options that no process here serves.
constexpr char kUnservedQueue[] = "test_rpc_proxy_eight";

std::string PingBytes(const std::string& uuid) {
  PingReq r;
  r.set_uuid(uuid);
  r.set_size_in_bytes(0);
  r.set_count(0);
  return *kuv::infra::ProtobufSerialize(&r);
}

std::string PingReplyBytes(const std::string& alive) {
  PingRsp r;
  r.set_status(0);
  r.set_i_am_alive(alive);
  return *kuv::infra::ProtobufSerialize(&r);
}

class Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    discovery_ = new FixedDiscovery(shard_->port());
    kuv::controller::test::TestServiceInitialize();
    server_tq_ = MakeQueue("server-node", "test").release();
    kuv::rpc::RegisterClient(server_tq_);
    server_tq_->Run();
    caller_ = MakeQueue("caller-node", "test").release();
    proxy_tq_ = MakeQueue("proxy-node", "se_rpc_proxy").release();

    key_ = new kuv::testing::RsaKeyPair();
    auto pub = kuv::infra::ParseRsaPublicKeyPem(key_->PublicPem());
    ASSERT_TRUE(pub.ok());
    guard_ = new kuv::infra::SeTokenGuard(std::move(*pub));

    kuv::infra::SetDsNodeUuid("proxy-node");
    ds_common_ = new std::shared_ptr<const kuv::infra::DatastoreCommon>();
    ASSERT_NO_FATAL_FAILURE(
        kuv::testing::MakeDatastoreCommon(store_->port(), store_->port(), store_->port(), ds_common_));
  }

  static std::unique_ptr<Taskqueue> MakeQueue(const std::string& node, const std::string& module) {
    return kuv::testing::MakeTaskqueue(
        {.node_uuid = node, .module_uuid = module, .pool_size = 128, .script_store_port = store_->port(),
         .loop_poll = 500ms},
        *discovery_);
  }

  static std::string Token(const std::string& se) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(key_->PrivatePem());
    return *kuv::infra::SignSeToken(**priv, se, std::time(nullptr) + 3600);
  }

  void SetUp() override { StartProxy(); }
  void TearDown() override {
    servers_ = {};
    own_tq_.reset();
  }

  // The proxy again, on a task queue of its own under another node: one
  // that has done nothing on the shard yet, whatever ran before in this
  // process (the put-back before a shard's first dequeue is done once per
  // task queue).
  void RestartProxyOnAQueueOfItsOwn(const std::string& node) {
    servers_ = {};
    own_tq_ = MakeQueue(node, "se_rpc_proxy");
    StartProxy();
  }

  // Open: whether the proxy takes streams on at once (else the test opens
  // it).
  void StartProxy(bool open = true) {
    ProxyOptions o = options_;
    o.datastore = [] { return std::make_unique<kuv::infra::Datastore>(*ds_common_); };
    if (!o.list_service_engines && !use_db_) {
      o.list_service_engines = [this]() -> absl::StatusOr<std::vector<std::string>> {
        std::lock_guard lock(ses_mu_);
        return ses_in_db_;
      };
    }
    Taskqueue& tq = own_tq_ != nullptr ? *own_tq_ : *proxy_tq_;
    servers_ = kuv::controller::serpcproxy::ServiceListen(tq, *guard_, 0, 0, o);
    if (open) servers_.proxy->Open();
    ASSERT_NE(servers_.server, nullptr);
    ASSERT_NE(servers_.debug_server, nullptr);
  }

  std::unique_ptr<SeStandin> Se(const std::string& uuid) {
    return std::make_unique<SeStandin>("127.0.0.1:" + std::to_string(servers_.port), uuid, Token(uuid));
  }

  // A controller call of Ping on the SE; the reply's i_am_alive, or the error.
  std::future<absl::StatusOr<std::string>> CallSe(const std::string& se, const std::string& tag) {
    return std::async(std::launch::async, [se, tag]() -> absl::StatusOr<std::string> {
      kuv::rpc::CallContext ctx;
      ctx.metadata["uuid"] = se;
      PingReq req;
      req.set_uuid(tag);
      req.set_size_in_bytes(0);
      req.set_count(0);
      PingRsp rsp;
      absl::Status s = caller_->Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
      if (!s.ok()) return s;
      return rsp.i_am_alive();
    });
  }

  SeProxyInfoResponse Stats(const std::vector<std::string>& ses = {}) {
    SeProxyInfoRequest req;
    for (const auto& s : ses) req.add_se_uuid(s);
    return servers_.proxy->GetStreamStats(req);
  }
  const SeProxyStreamInfo* StreamOf(const SeProxyInfoResponse& r, const std::string& queue) {
    for (const auto& s : r.streams()) {
      if (s.queue_name() == queue) return &s;
    }
    return nullptr;
  }
  // Waits until the proxy has a record of queue (the stream is registered).
  bool Registered(const std::string& queue) {
    return WaitFor([&] { return StreamOf(Stats(), queue) != nullptr && StreamOf(Stats(), queue)->is_connected(); });
  }
  // Waits until the registrations of `n` streams of queue have ended (each
  // one's queue made and bound): a stream counts as connected earlier.
  static bool StreamsEntered(const LogCapture& log, const std::string& queue, int n) {
    return WaitFor([&] {
      int entered = 0;
      for (const auto& line : log.Lines()) {
        entered += line.text.find("[queue: " + queue + "] Entering bi-directional stream loop") != std::string::npos;
      }
      return entered == n;
    });
  }

  static inline RedisServer* shard_ = nullptr;
  static inline RedisServer* store_ = nullptr;
  static inline FixedDiscovery* discovery_ = nullptr;
  static inline Taskqueue* server_tq_ = nullptr;
  static inline Taskqueue* caller_ = nullptr;
  static inline Taskqueue* proxy_tq_ = nullptr;
  static inline kuv::testing::RsaKeyPair* key_ = nullptr;
  static inline kuv::infra::SeTokenGuard* guard_ = nullptr;
  static inline std::shared_ptr<const kuv::infra::DatastoreCommon>* ds_common_ = nullptr;

  ProxyOptions options_ = [] {
    ProxyOptions o;
    o.kill_timeout = 3s;
    o.offer_step = 300ms;
    o.debug_refresh = 200ms;
    o.cleanup_interval = 1h;  // passes are run by hand
    return o;
  }();
  bool use_db_ = false;
  std::mutex ses_mu_;
  std::vector<std::string> ses_in_db_;
  std::unique_ptr<Taskqueue> own_tq_;  // outlives servers_
  ProxyServers servers_;
};

TEST_F(Proxy, ControllerCallsAMethodOnTheSe) {
  auto se = Se("se-call-1");
  const std::string queue = "test_rpc:se-call-1";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));

  auto call = CallSe("se-call-1", "first");
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->message_type(), SE_PROXY_MESSAGE_PROXY_TASK);
  EXPECT_EQ(task->se_uuid(), "se-call-1");
  EXPECT_EQ(task->queue_name(), queue);
  EXPECT_EQ(task->message_id(), 1);
  EXPECT_FALSE(task->has_timeout());
  EXPECT_EQ(task->task_base().request().method_name(), "Ping");
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("first"));  // envelope unchanged
  // Pending until answered.
  EXPECT_EQ(StreamOf(Stats(), queue)->in_memory_messages_size(), 1);
  ASSERT_TRUE(stream->Send(se->Answer(*task, PingReplyBytes("from-se"))));
  auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "from-se");
  EXPECT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));

  // The next task gets the next number.
  auto second = CallSe("se-call-1", "second");
  auto task2 = stream->Next();
  ASSERT_TRUE(task2.has_value());
  EXPECT_EQ(task2->message_id(), 2);
  stream->Send(se->Answer(*task2, PingReplyBytes("two")));
  EXPECT_EQ(*second.get(), "two");
  EXPECT_TRUE(stream->Close().ok());
}

// The servers listen before the run holds its lease: a stream that comes
// before Open is taken but not registered (its queue is neither made anew
// nor popped) until Open, and then gets its calls as any other.
TEST_F(Proxy, AStreamThatComesBeforeOpenWaitsForIt) {
  servers_ = {};
  own_tq_ = MakeQueue("proxy-before-open", "se_rpc_proxy");
  ASSERT_NO_FATAL_FAILURE(StartProxy(/*open=*/false));
  LogCapture log;
  auto se = Se("se-early");
  const std::string queue = "test_rpc:se-early";
  auto stream = se->Open(queue);
  EXPECT_FALSE(WaitFor([&] { return StreamOf(Stats(), queue) != nullptr; }, 1s));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Configuring Controller => SE Stream"));

  servers_.proxy->Open();
  ASSERT_TRUE(Registered(queue));
  auto call = CallSe("se-early", "after-open");
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(stream->Send(se->Answer(*task, PingReplyBytes("early-se"))));
  auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "early-se");
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(Proxy, PendingTasksAreReplayedInOrderOnReconnectAndAnsweredOnce) {
  LogCapture log;
  auto se = Se("se-replay");
  const std::string queue = "test_rpc:se-replay";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto a = CallSe("se-replay", "a");
  auto first = stream->Next();
  ASSERT_TRUE(first.has_value());
  stream->Drop();  // mid-call
  ASSERT_TRUE(WaitFor([&] { return !StreamOf(Stats(), queue)->is_connected(); }));

  // A call made while the SE is away (its queue's pop ended with the
  // stream) waits in redis for its next stream.
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 0; }));
  auto b = CallSe("se-replay", "b");
  ASSERT_TRUE(WaitFor([&] {
    auto waiting = proxy_tq_->ShardOf(queue).client->Do({"LLEN", "q:" + queue});
    return waiting.ok() && waiting->integer == 3;  // one [uuid, header, payload]
  }));
  EXPECT_EQ(StreamOf(Stats(), queue)->in_memory_messages_size(), 1);

  stream = se->Open(queue);
  auto r1 = stream->Next();
  auto r2 = stream->Next();
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(r1->message_id(), 1);
  EXPECT_EQ(r1->task_base().uuid(), first->task_base().uuid());
  EXPECT_EQ(r2->message_id(), 2);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "[replayMessagesChannel] [seUuid: se-replay] [queue: " + queue +
                                                 "] Replaying 1 messages: [" + first->task_base().uuid() + "]"));
  stream->Send(se->Answer(*r1, PingReplyBytes("A")));
  stream->Send(se->Answer(*r2, PingReplyBytes("B")));
  EXPECT_EQ(*a.get(), "A");
  EXPECT_EQ(*b.get(), "B");
  // A second answer to a task already answered goes nowhere.
  stream->Send(se->Answer(*r1, PingReplyBytes("again")));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "ERROR: Could not load SSTH from ControllerToSeStreamData");
  }));
  // An answered task leaves the record once redis has taken the answer,
  // which its caller may read first.
  EXPECT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));
  EXPECT_EQ(StreamOf(Stats(), queue)->num_stream_reconnects(), 2);

  // A first connection discards what is pending and numbering goes on.
  auto c = CallSe("se-replay", "c");
  ASSERT_TRUE(stream->Next().has_value());  // number 3, never answered
  auto fresh = se->Open(queue, {.first_connect = true});
  ASSERT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));
  // The queue starts empty with the new stream: a call is made once that
  // stream is registered, which is said after the queue was made anew.
  ASSERT_TRUE(StreamsEntered(log, queue, 3));
  auto d = CallSe("se-replay", "d");
  auto next = fresh->Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->message_id(), 4);
  fresh->Send(se->Answer(*next, PingReplyBytes("D")));
  EXPECT_EQ(*d.get(), "D");
  EXPECT_FALSE(c.get().ok());  // its caller's own time-out ends its wait
}

// A quick reconnection: the SE's new stream comes while its first one is
// still up, so the queue's pop goes on feeding the record, and the pop hands
// the record a task just after the stream change reached it (the
// registration is held there until the task is pending). The task goes out
// once on the new stream, and the next call's task follows it.
TEST_F(Proxy, ATaskPoppedDuringAQuickReconnectionGoesOutOnceOnTheNewStream) {
  const std::string se_uuid = "se-quick";
  const std::string queue = "test_rpc:se-quick";
  std::atomic<bool> armed{false};
  std::optional<std::future<absl::StatusOr<std::string>>> during;
  options_.after_stream_change_for_test = [&](const kuv::controller::serpcproxy::StreamDescriptor& key) {
    if (key.queue != queue || !armed.exchange(false)) return;
    during = CallSe(se_uuid, "during");
    EXPECT_TRUE(WaitFor([&] {
      auto record = servers_.proxy->GetControllerToSe(key);
      return record != nullptr && !record->Pending().empty();
    }));
  };
  servers_ = {};
  StartProxy();
  LogCapture log;
  auto se = Se(se_uuid);
  auto first = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  ASSERT_TRUE(StreamsEntered(log, queue, 1));

  armed = true;
  auto second = se->Open(queue);
  ASSERT_TRUE(StreamsEntered(log, queue, 2));
  ASSERT_TRUE(during.has_value());
  auto task = second->Next();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("during"));
  ASSERT_TRUE(second->Send(se->Answer(*task, PingReplyBytes("once"))));
  auto reply = during->get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "once");

  // What the new stream gets next is the next call's task, not that one
  // again.
  auto after = CallSe(se_uuid, "after");
  auto next = second->Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->task_base().request().request_data(), PingBytes("after")) << next->task_base().uuid();
  second->Send(se->Answer(*next, PingReplyBytes("after")));
  EXPECT_EQ(*after.get(), "after");
  EXPECT_FALSE(first->Next(200ms).has_value());
  first->Close();
  second->Close();
}

// The SE answers while redis cannot take its answer: once because the
// shard's scripts are gone (flushed), once because the shard drops the
// connection the answer goes on (a query larger than it takes). The SE
// stays connected and sends nothing more; the proxy pushes the answer again
// once redis can take it, and the caller gets it within its time-out.
TEST_F(Proxy, AnAnswerThatRedisDidNotTakeIsPushedAgainWhileItsCallerWaits) {
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  // The shard gets its scripts back from here, the sources the script
  // loader stored ("script:<name>" on the script store): the loader runs a
  // few processes a script, which on a busy machine can take longer than
  // the caller waits.
  kuv::infra::RedisClient store(store_->host(), store_->port());
  std::vector<std::string> sources;
  auto names = store.Do({"KEYS", "script:*"});
  ASSERT_TRUE(names.ok()) << names.status();
  for (const auto& name : names->elements) {
    auto source = store.Do({"GET", name.str});
    ASSERT_TRUE(source.ok()) << source.status();
    sources.push_back(source->str);
  }
  ASSERT_FALSE(sources.empty());
  struct Case {
    std::string name;
    size_t answer_size;
    std::function<void()> fail, mend;
  };
  const Case cases[] = {
      {"scripts flushed", 16,
       [&] { ASSERT_TRUE(shard.Do({"SCRIPT", "FLUSH"}).ok()); },
       [&] {
         for (const std::string& source : sources) {
           auto loaded = shard.Do({"SCRIPT", "LOAD", source});
           ASSERT_TRUE(loaded.ok()) << loaded.status();
         }
       }},
      {"connection dropped", 1536 * 1024,
       [&] { ASSERT_TRUE(shard.Do({"CONFIG", "SET", "client-query-buffer-limit", "1mb"}).ok()); },
       [&] { ASSERT_TRUE(shard.Do({"CONFIG", "SET", "client-query-buffer-limit", "1gb"}).ok()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string se_uuid = "se-push-" + std::to_string(n++);
    const std::string queue = "test_rpc:" + se_uuid;
    auto se = Se(se_uuid);
    auto stream = se->Open(queue);
    ASSERT_TRUE(Registered(queue));
    auto call = CallSe(se_uuid, c.name);
    auto task = stream->Next();
    ASSERT_TRUE(task.has_value());
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(c.fail());
    absl::Cleanup mend = [&] { c.mend(); };
    const std::string answer(c.answer_size, 'a');
    ASSERT_TRUE(stream->Send(se->Answer(*task, PingReplyBytes(answer))));
    // The push failed: the line that says so names the task.
    const std::string tag = "[responseReceivedChannel] [method: Ping] [seUuid: " + se_uuid + "] [queue: " + queue +
                            "] [taskUuid: " + task->task_base().uuid() + "] ERROR: ";
    ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, tag); }));
    std::move(mend).Invoke();
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(reply->size(), c.answer_size);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "the answer is pushed again, backing off, while its caller waits"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, tag.substr(0, tag.size() - 8) + " answer pushed after "); }));
    EXPECT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));
    stream->Close();
  }
}

TEST_F(Proxy, OnlyTheExactFirstConnectValueDiscardsPendingTasks) {
  auto se = Se("se-fc");
  const std::string queue = "test_rpc:se-fc";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto call = CallSe("se-fc", "kept");
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());
  // Test connections and DB notifications change nothing.
  SeProxyMessage probe;
  probe.set_message_type(SE_PROXY_TEST_CONNECTION);
  probe.set_se_uuid("se-fc");
  probe.set_queue_name(queue);
  stream->Send(probe);
  SeProxyMessage db = se->Answer(*task, "");
  db.mutable_task_base()->set_type(TASK_TYPE_DB_NOTIFICATION);
  stream->Send(db);
  for (const char* value : {"True", "1", "", "TRUE"}) {
    SCOPED_TRACE(std::string("firstconnect=") + value);
    auto again = se->Open(queue, {.extra = {{"firstconnect", value}}});
    auto replayed = again->Next();  // a reconnection: the task comes again
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(replayed->task_base().uuid(), task->task_base().uuid());
    EXPECT_EQ(replayed->message_id(), 1);
    stream = std::move(again);
  }
  EXPECT_EQ(StreamOf(Stats(), queue)->in_memory_messages_size(), 1);
  stream->Send(se->Answer(*task, PingReplyBytes("kept")));
  EXPECT_EQ(*call.get(), "kept");
}

TEST_F(Proxy, AnswersAndDropsThatDoNotMatchLeaveTheTaskPending) {
  LogCapture log;
  auto se = Se("se-match");
  const std::string queue = "test_rpc:se-match";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto call = CallSe("se-match", "x");
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());

  stream->Send(se->Drop(*task, 0));  // numbers start at 1: never matches
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[deleteMessage] [taskUuid: " + task->task_base().uuid() +
                                                "] [messageId: 0] Mismatch between taskUuid and messageId!");
  }));
  SeProxyMessage wrong = se->Answer(*task, PingReplyBytes("wrong-number"));
  wrong.set_message_id(7);
  stream->Send(wrong);  // reaches the caller, but the task stays pending
  EXPECT_EQ(*call.get(), "wrong-number");
  EXPECT_EQ(StreamOf(Stats(), queue)->in_memory_messages_size(), 1);

  SeProxyMessage elsewhere = se->Answer(*task, PingReplyBytes("x"));
  elsewhere.set_queue_name("other_rpc:se-match");
  stream->Send(elsewhere);
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "[handleControllerToSeRPCResponse] [method: Ping] [seUuid: se-match] "
                                            "[queue: other_rpc:se-match] [taskUuid: " +
                                                task->task_base().uuid() + "] ERROR: Unable to load ControllerToSeStreamData");
  }));
  stream->Send(se->Drop(*task, 1));  // uuid and number match: gone
  EXPECT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));

  // A request on a controller-to-SE stream has no SE-to-controller record.
  stream->Send(se->Request("test_rpc", "Ping", PingBytes("p"), 5));
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains(google::GLOG_ERROR, "ERROR: Could not find SEToControllerStreamData"); }));
}

TEST_F(Proxy, SeCallsAControllerMethodAndGetsTheReplyOnItsStream) {
  auto se = Se("se-up");
  auto stream = se->Open(se->SeToControllerQueue());
  ASSERT_TRUE(Registered(se->SeToControllerQueue()));
  const SeProxyMessage req = se->Request("test_rpc", "Ping", PingBytes("from-se"), 5);
  ASSERT_TRUE(stream->Send(req));
  auto reply = stream->Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message_type(), SE_PROXY_MESSAGE_PROXY_TASK);
  EXPECT_EQ(reply->se_uuid(), "se-up");
  EXPECT_EQ(reply->queue_name(), "test_rpc");
  EXPECT_FALSE(reply->has_message_id());
  EXPECT_EQ(reply->task_base().type(), TASK_TYPE_RESPONSE);
  EXPECT_EQ(reply->task_base().response().request_uuid(), req.task_base().uuid());
  PingRsp rsp;
  ASSERT_TRUE(kuv::infra::ProtobufParse(reply->task_base().response().response_data(), &rsp).ok());
  EXPECT_FALSE(rsp.i_am_alive().empty());

  // One-way: enqueued, never answered; the next request is served.
  ASSERT_TRUE(stream->Send(se->Request("test_rpc", "Ping", PingBytes("n"), 5, /*one_way=*/true)));
  const SeProxyMessage again = se->Request("test_rpc", "Ping", PingBytes("again"), 5);
  ASSERT_TRUE(stream->Send(again));
  auto second = stream->Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->task_base().response().request_uuid(), again.task_base().uuid());
  EXPECT_EQ(StreamOf(Stats(), se->SeToControllerQueue())->stream_type(), SE_TO_CONTROLLER_STREAM);
}

TEST_F(Proxy, RequestsOfOneStreamAreServedOneAtATimeInOrder) {
  LogCapture log;
  auto se = Se("se-seven");
  auto stream = se->Open(se->SeToControllerQueue());
  ASSERT_TRUE(Registered(se->SeToControllerQueue()));
  // The first waits for a reply that never comes; five more wait behind it
  // and the seventh holds up the reading of the stream.
  ASSERT_TRUE(stream->Send(se->Request(kUnservedQueue, "Ping", PingBytes("stuck"), 1)));
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    const SeProxyMessage m = se->Request("test_rpc", "Ping", PingBytes("n" + std::to_string(i)), 5);
    sent.push_back(m.task_base().uuid());
    ASSERT_TRUE(stream->Send(m));
  }
  EXPECT_FALSE(stream->Next(500ms).has_value());  // nothing passes the first
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto reply = stream->Next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->task_base().response().request_uuid(), sent[i]);
  }
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, std::string("[handleRequest] [method: Ping] [seUuid: se-seven] [queue: ") + kUnservedQueue + "]"));
}

TEST_F(Proxy, AnSeWithoutATimeOutHoldsOnlyItsOwnStream) {
  options_.default_request_timeout_secs = 2;
  servers_ = {};
  StartProxy();
  LogCapture log;
  auto slow = Se("se-slow");
  auto quick = Se("se-quick");
  auto s1 = slow->Open(slow->SeToControllerQueue());
  auto s2 = quick->Open(quick->SeToControllerQueue());
  ASSERT_TRUE(Registered(slow->SeToControllerQueue()));
  ASSERT_TRUE(Registered(quick->SeToControllerQueue()));
  // Nobody serves this queue; timeout 0 waits for the default bound.
  ASSERT_TRUE(s1->Send(slow->Request(kUnservedQueue, "Ping", PingBytes("x"), 0)));
  ASSERT_TRUE(s2->Send(quick->Request("test_rpc", "Ping", PingBytes("y"), 5)));
  auto reply = s2->Next(1500ms);
  EXPECT_TRUE(reply.has_value());  // served while the other SE waits
  EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, "[handleRequest] [method: Ping] [seUuid: se-slow]"); }));
  EXPECT_FALSE(s1->Next(100ms).has_value());
}

// One SE's tries to pass for another, to reach another SE's tasks or to
// wear the proxy down. Each row is refused; afterwards the proxy bound
// nothing for the intruder beyond its own queues, logged nothing raw, and
// the owner's stream still serves its controller calls, first in number.
TEST_F(Proxy, HostileSeBehavioursAreRefusedAndOtherSesAreServed) {
  options_.max_queues_per_se = 2;
  servers_ = {};
  StartProxy();
  LogCapture log;
  auto owner = Se("se-owner");
  auto intruder = Se("se-intruder");
  const std::string queue = "test_rpc:se-owner";
  auto own = owner->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto side = intruder->Open(intruder->SeToControllerQueue());
  ASSERT_TRUE(Registered(intruder->SeToControllerQueue()));
  std::vector<std::unique_ptr<SeStandin::Stream>> kept;  // streams the proxy accepted

  std::vector<std::string> flood;
  for (int i = 0; i < 2000; ++i) flood.push_back("q" + std::to_string(i) + ":se-intruder");
  SeProxyMessage request_to_owner = intruder->Request("test_rpc:se-owner", "Ping", PingBytes("stolen"), 5);
  SeProxyMessage forged_line = intruder->Request("test_rpc", "Ping", PingBytes("x"), 5);
  forged_line.set_se_uuid("se-intruder\nE1231 00:00:00.000000 1 forged.cc:1] forged");
  // (Metadata cannot carry a newline: the transport refuses it.)
  SeProxyMessage newline_queue = intruder->Request("test_rpc\nI1231 forged", "Ping", PingBytes("x"), 5);

  struct Row {
    const char* name;
    // Streams the intruder opens, and the status each ends with (OK with
    // `accepted`: the stream stays open and is registered).
    std::vector<std::string> queues;
    grpc::StatusCode code = grpc::StatusCode::PERMISSION_DENIED;
    std::vector<std::pair<std::string, std::string>> extra = {};
    bool with_token = true;
    size_t accepted = 0;  // the first `accepted` queues are the intruder's own
    // A message the intruder sends on its SE-to-controller stream instead.
    std::optional<SeProxyMessage> message = std::nullopt;
    // An error line the row must leave.
    std::string logged = "";
  };
  const std::vector<Row> rows = {
      {"another SE's queue", {queue}},
      {"another SE's se-to-controller queue", {"se-to-controller:se-owner"}},
      {"a controller queue", {"test_rpc"}},
      {"another SE's uuid in metadata", {"test_rpc:se-intruder"}, grpc::StatusCode::PERMISSION_DENIED,
       {{"seuuid", "se-owner"}}},
      {"the queue of SE \"x:se-intruder\", whose uuid ends like ours", {"test_rpc:x:se-intruder"}},
      {"a queue no controller service uses", {"made_up:se-intruder"}},
      {"a flood of made-up queues", flood},
      {"a newline in a request's queue", {}, grpc::StatusCode::OK, {}, true, 0, newline_queue,
       "[queue: test_rpc\\nI1231 forged] [taskUuid: " + newline_queue.task_base().uuid() + "] ERROR: not a controller queue"},
      {"more queues than an SE may bind",
       {"test_rpc_proxy_one:se-intruder", "test_rpc_proxy_two:se-intruder", "test_rpc_proxy_three:se-intruder"},
       grpc::StatusCode::RESOURCE_EXHAUSTED, {}, true, 2, std::nullopt, "ERROR: the SE already has 2 queues"},
      {"no token", {"test_rpc:se-owner"}, grpc::StatusCode::UNAUTHENTICATED, {}, false},
      {"no queue", {""}, grpc::StatusCode::OK},
      {"a request to another SE's queue", {}, grpc::StatusCode::OK, {}, true, 0, request_to_owner,
       "[queue: test_rpc:se-owner] [taskUuid: " + request_to_owner.task_base().uuid() + "] ERROR: not a controller queue"},
      {"a message in another SE's name with a forged log line", {}, grpc::StatusCode::OK, {}, true, 0, forged_line,
       "ERROR: message names SE se-intruder\\nE1231 00:00:00.000000 1 forged.cc:1] forged, not the SE of this stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t i = 0; i < row.queues.size(); ++i) {
      auto s = intruder->Open(row.queues[i], {.extra = row.extra, .with_token = row.with_token});
      if (i < row.accepted) {
        ASSERT_TRUE(Registered(row.queues[i]));
        kept.push_back(std::move(s));
        continue;
      }
      const grpc::Status st = s->Wait();
      ASSERT_EQ(st.error_code(), row.code) << row.queues[i] << ": " << st.error_message();
      if (row.code == grpc::StatusCode::UNAUTHENTICATED) EXPECT_EQ(st.error_message(), "failed to authenticate");
    }
    if (row.message) ASSERT_TRUE(side->Send(*row.message));
    if (!row.logged.empty()) {
      EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, row.logged); })) << row.logged;
    }
  }
  EXPECT_TRUE(log.Contains(google::GLOG_INFO,
                           "[Connect] [seUuid: se-intruder] [queue: ] ERROR: Missing metadata, unable to determine queue. Exiting"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text.find("\nE1231"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("\nI1231"), std::string::npos) << line.text;
  }
  // The intruder has its se-to-controller record and its two accepted
  // queues; only those two and the owner's queue are popped.
  EXPECT_EQ(Stats({"se-intruder"}).streams_size(), 3);
  EXPECT_EQ(servers_.proxy->BoundQueuesForTest(), 3u);

  // The owner's first task is its own controller's call, not the intruder's.
  auto call = CallSe("se-owner", "mine");
  auto task = own->Next();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->message_id(), 1);
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("mine"));
  // The intruder answers and drops in the owner's name: refused.
  side->Send(owner->Answer(*task, PingReplyBytes("forged")));
  side->Send(owner->Drop(*task, task->message_id()));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_ERROR, "ERROR: message names SE se-owner, not the SE of this stream");
  }));
  EXPECT_EQ(StreamOf(Stats(), queue)->in_memory_messages_size(), 1);
  own->Send(owner->Answer(*task, PingReplyBytes("genuine")));
  EXPECT_EQ(*call.get(), "genuine");

  // The SE whose uuid is "x:se-intruder" binds its own queue.
  auto other = Se("x:se-intruder");
  auto mine = other->Open("test_rpc:x:se-intruder");
  EXPECT_TRUE(Registered("test_rpc:x:se-intruder"));
}

// Streams that ended before their registration ran leave no record behind
// without a pop loop: the SEs' normal reconnections bind their queues, and a
// controller call reaches each of them.
TEST_F(Proxy, StreamsCancelledBeforeRegistrationLeaveEveryReconnectedSeReachable) {
  constexpr int kSes = 100;
  std::vector<std::unique_ptr<SeStandin>> ses;
  for (int i = 0; i < kSes; ++i) {
    ses.push_back(Se("se-cancel-" + std::to_string(i)));
    ses.back()->Open("test_rpc:" + ses.back()->uuid())->Drop();  // opened and at once cancelled
  }
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  for (auto& se : ses) streams.push_back(se->Open("test_rpc:" + se->uuid()));
  for (auto& se : ses) ASSERT_TRUE(Registered("test_rpc:" + se->uuid())) << se->uuid();
  // Every record has its pop loop (a queue whose cancelled stream had
  // registered is bound again, on the hub's own thread).
  EXPECT_TRUE(WaitFor([&] {
    return servers_.proxy->BoundQueuesForTest() == static_cast<size_t>(Stats().streams_size());
  })) << servers_.proxy->BoundQueuesForTest() << " bound, " << Stats().streams_size() << " streams";

  std::vector<std::future<absl::StatusOr<std::string>>> calls;
  for (auto& se : ses) calls.push_back(CallSe(se->uuid(), "to-" + se->uuid()));
  for (int i = 0; i < kSes; ++i) {
    SCOPED_TRACE(ses[i]->uuid());
    auto task = streams[i]->Next();
    ASSERT_TRUE(task.has_value());
    streams[i]->Send(ses[i]->Answer(*task, PingReplyBytes("from-" + ses[i]->uuid())));
  }
  for (int i = 0; i < kSes; ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply.ok()) << ses[i]->uuid() << ": " << reply.status();
    EXPECT_EQ(*reply, "from-" + ses[i]->uuid());
  }
}

// The clients connected to the server of c, c's own connection aside; -1
// when it does not answer.
long long ConnectedClients(kuv::infra::RedisClient& c) {
  auto r = c.Do({"CLIENT", "LIST"});
  if (!r.ok()) return -1;
  return static_cast<long long>(std::count(r->str.begin(), r->str.end(), '\n')) - 1;
}

TEST_F(Proxy, AQueuesPopAndItsConnectionEndWithItsLastStream) {
  // SEs connect and leave, a hundred at a time.
  const auto wave = [&](const std::string& name, int first, int count) {
    std::vector<std::unique_ptr<SeStandin>> ses;
    std::vector<std::unique_ptr<SeStandin::Stream>> streams;
    for (int i = first; i < first + count; ++i) {
      ses.push_back(Se(name + std::to_string(i)));
      streams.push_back(ses.back()->Open("test_rpc:" + ses.back()->uuid()));
    }
    for (auto& se : ses) ASSERT_TRUE(Registered("test_rpc:" + se->uuid())) << se->uuid();
    for (auto& s : streams) s->Close();
  };
  // A first wave brings the proxy's connection pools to their working size.
  ASSERT_NO_FATAL_FAILURE(wave("se-warm-", 0, 100));
  EXPECT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 0; }, 20s));
  kuv::infra::RedisClientOptions one;
  one.pool_size = 1;
  auto look = kuv::infra::MakeRedisClient(shard_->host(), shard_->port(), one);
  ASSERT_TRUE(look.ping.ok()) << look.ping;
  kuv::infra::RedisClient& shard = *look.client;
  const long long before = ConnectedClients(shard);
  ASSERT_GT(before, 0);

  constexpr int kSes = 1000;
  for (int first = 0; first < kSes; first += 100) ASSERT_NO_FATAL_FAILURE(wave("se-leaving-", first, 100));
  // Pooled connections may grow by the registrations running at once; a
  // connection per SE that left may not stay.
  EXPECT_TRUE(WaitFor([&] { return ConnectedClients(shard) <= before + 40; }, 30s))
      << "before: " << before << ", now: " << ConnectedClients(shard);
  EXPECT_EQ(servers_.proxy->BoundQueuesForTest(), 0u);

  // An SE that comes back gets what was called while it was away.
  auto se = Se("se-leaving-7");
  const std::string queue = "test_rpc:" + se->uuid();
  auto call = CallSe(se->uuid(), "while-away");
  ASSERT_TRUE(WaitFor([&] {
    auto n = shard.Do({"LLEN", "q:" + queue});
    return n.ok() && n->integer > 0;
  }));
  auto stream = se->Open(queue);
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());
  stream->Send(se->Answer(*task, PingReplyBytes("back")));
  auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "back");
}

// A Ping task put on queue without waiting for its answer: tag is its uuid
// and its request data, so the SE can tell the tasks apart and in what order
// they were called. The handler waits for the answer later.
std::unique_ptr<kuv::infra::ClientSideTaskHandler> EnqueuePing(Taskqueue& caller, const std::string& queue,
                                                               const std::string& tag, size_t padding = 0) {
  auto task = std::make_unique<TaskBase>();
  task->set_uuid(tag);
  task->set_type(TASK_TYPE_REQUEST);
  task->set_sender_node_uuid(caller.GetNodeUuid());
  auto [txn, response_queue] = caller.GetResponseQueueName();
  auto* r = task->mutable_request();
  r->set_method(0);
  r->set_method_name("Ping");
  r->set_request_data(PingBytes(tag) + std::string(padding, 'p'));
  r->set_timeout(60);
  r->set_callback_queue(response_queue);
  r->set_transaction_uuid(txn);
  auto h = std::make_unique<kuv::infra::ClientSideTaskHandler>(&caller, std::move(task), queue, false, 60);
  EXPECT_TRUE(h->EnqueueTask().ok()) << tag;
  return h;
}

// Calls tasks Pings "<tag>-N" on queue, each large enough that the flow
// control of a stream whose SE reads nothing stops the listener long before
// the last, and waits until the queue's pop holds what the record has no
// room for (its in-flight count stays put while tasks wait in redis).
std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> CallUntilThePopHolds(Taskqueue& caller,
                                                                                    Taskqueue& proxy_tq,
                                                                                    const std::string& queue,
                                                                                    const std::string& tag, int tasks) {
  std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
  for (int n = 0; n < tasks; ++n) calls.push_back(EnqueuePing(caller, queue, tag + "-" + std::to_string(n), 16384));
  kuv::infra::RedisClient& shard = *proxy_tq.ShardOf(queue).client;
  long long last = -1;
  EXPECT_TRUE(WaitFor(
      [&] {
        auto held = kuv::testing::InFlight(shard, queue);
        auto waiting = shard.Do({"LLEN", "q:" + queue});
        if (!held.ok() || !waiting.ok()) return false;
        const long long now = held->integer;
        const bool still = now > 0 && now == last && waiting->integer > 0;
        last = now;
        std::this_thread::sleep_for(100ms);
        return still;
      },
      60s));
  return calls;
}

// The redis connections of this process to the shard that belong to the
// proxy: every client the server lists, less those of the other task queues
// here (their pools) and the one that asks.
long long ProxyConnections(kuv::infra::RedisClient& look, const std::vector<Taskqueue*>& others) {
  long long n = ConnectedClients(look);
  for (Taskqueue* tq : others) n -= tq->ShardOf("q").client->PoolStats().total_conns;
  return n;
}

// Room for the descriptors of n stand-in SEs and their proxy-side streams.
void RaiseDescriptorLimit(int n) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = static_cast<rlim_t>(n) * 3 + 1024;
  ASSERT_GE(lim.rlim_max, want) << "the hard descriptor limit is too low for " << n << " SEs";
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
}

// Kills, over look's own connection, every client of its server that is
// not blocked in a pop: the proxy's command connection, which carries the
// answers' pushes, and idle pooled connections (their pools drop them on
// their next use). The pops' lanes and the callers' waits stay. The number
// of clients killed.
int KillUnblockedClients(kuv::infra::RedisClient& look) {
  auto self = look.Do({"CLIENT", "ID"});
  auto list = look.Do({"CLIENT", "LIST"});
  if (!self.ok() || !list.ok()) return 0;
  int killed = 0;
  std::istringstream lines(list->str);
  for (std::string line; std::getline(lines, line);) {
    std::string id, flags;
    std::istringstream fields(line);
    for (std::string f; fields >> f;) {
      if (f.rfind("id=", 0) == 0) id = f.substr(3);
      if (f.rfind("flags=", 0) == 0) flags = f.substr(6);
    }
    if (id.empty() || id == std::to_string(self->integer) || flags.find('b') != std::string::npos) continue;
    auto r = look.Do({"CLIENT", "KILL", "ID", id});
    killed += r.ok() && r->integer > 0 ? 1 : 0;
  }
  return killed;
}

// The SEs answer a batch of calls while the connection their answers are
// pushed on is killed again and again: the pushes that were under way when
// it broke are made again, including those redis had carried out, yet each
// caller's response list gets its answer once.
TEST_F(Proxy, AnswersPushedAgainAfterTheirConnectionBrokeReachEachCallerOnce) {
  constexpr int kSes = 4;
  constexpr int kCallsPerSe = 400;
  constexpr int kAnswersPerBurst = 20;
  kuv::infra::RedisClientOptions one;
  one.pool_size = 1;
  auto look = kuv::infra::MakeRedisClient(shard_->host(), shard_->port(), one);
  ASSERT_TRUE(look.ping.ok()) << look.ping;
  auto killer_look = kuv::infra::MakeRedisClient(shard_->host(), shard_->port(), one);
  ASSERT_TRUE(killer_look.ping.ok()) << killer_look.ping;

  std::vector<std::unique_ptr<SeStandin>> ses;
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  for (int s = 0; s < kSes; ++s) {
    ses.push_back(Se("se-twice-" + std::to_string(s)));
    streams.push_back(ses.back()->Open("test_rpc:" + ses.back()->uuid()));
    ASSERT_TRUE(Registered("test_rpc:" + ses.back()->uuid()));
  }
  std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
  for (int n = 0; n < kCallsPerSe; ++n) {
    for (int s = 0; s < kSes; ++s) {
      calls.push_back(EnqueuePing(*caller_, "test_rpc:" + ses[s]->uuid(), ses[s]->uuid() + "/" + std::to_string(n)));
    }
  }
  // Every task reaches its SE before anything is killed: only the answers'
  // way is under test.
  std::vector<std::vector<SeProxyMessage>> tasks(kSes);
  for (int s = 0; s < kSes; ++s) {
    for (int n = 0; n < kCallsPerSe; ++n) {
      auto task = streams[s]->Next(30s);
      ASSERT_TRUE(task.has_value()) << ses[s]->uuid() << " task " << n;
      tasks[s].push_back(*task);
    }
  }

  LogCapture log;
  std::atomic<int> kills{0};
  std::jthread killer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      kills += KillUnblockedClients(*killer_look.client);
      std::this_thread::sleep_for(3ms);
    }
  });
  for (int n = 0; n < kCallsPerSe; n += kAnswersPerBurst) {
    for (int s = 0; s < kSes; ++s) {
      for (int k = n; k < std::min(n + kAnswersPerBurst, kCallsPerSe); ++k) {
        const SeProxyMessage& task = tasks[s][k];
        ASSERT_TRUE(streams[s]->Send(ses[s]->Answer(task, PingReplyBytes(task.task_base().uuid()))));
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  // The kills go on while the last answers are pushed, then stop, so that
  // every push gets through in the end however slow the machine.
  std::this_thread::sleep_for(100ms);
  killer.request_stop();
  killer.join();
  // Every answer is in redis once its record forgets the task.
  const auto answered = [&] {
    for (int s = 0; s < kSes; ++s) {
      auto record = servers_.proxy->GetControllerToSe({ses[s]->uuid(), "test_rpc:" + ses[s]->uuid()});
      if (record == nullptr || !record->Pending().empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(answered, 60s));
  EXPECT_GT(kills.load(), 0);
  // The kills broke pushes under way (else the test shows nothing).
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "the answer is pushed again, backing off, while its caller waits"));

  for (const auto& c : calls) {
    auto reply = c->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << c->GetTask().uuid() << ": " << reply.status();
    EXPECT_EQ((*reply)->response().response_data(), PingReplyBytes(c->GetTask().uuid()));
  }
  // Each caller took its one answer: nothing more waits on its list.
  int twice = 0;
  for (const auto& c : calls) {
    auto left = look.client->Do({"LLEN", "q:" + c->GetTask().request().callback_queue()});
    ASSERT_TRUE(left.ok()) << left.status();
    if (left->integer != 0) {
      ++twice;
      ADD_FAILURE() << c->GetTask().uuid() << " answered " << 1 + left->integer << " times";
    }
  }
  EXPECT_EQ(twice, 0) << "of " << calls.size() << " calls, " << kills.load() << " kills";
  for (auto& s : streams) s->Close();
}

// A fleet of 2,000 SEs: their queues' pops share a few redis connections,
// every SE answers what is called on it, and with 50 of them busy the tasks
// of each queue still reach its SE in the order they were called.
TEST_F(Proxy, AFleetOfSesSharesAFewRedisConnectionsAndEachQueueKeepsItsOrder) {
  constexpr int kSes = 2000;
  constexpr int kBusy = 50;
  constexpr int kTasksPerBusySe = 40;
  ASSERT_NO_FATAL_FAILURE(RaiseDescriptorLimit(kSes));
  kuv::infra::RedisClientOptions one;
  one.pool_size = 1;
  auto look = kuv::infra::MakeRedisClient(shard_->host(), shard_->port(), one);
  ASSERT_TRUE(look.ping.ok()) << look.ping;
  const std::vector<Taskqueue*> others = {caller_, server_tq_};

  std::vector<std::unique_ptr<SeStandin>> ses;
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  for (int i = 0; i < kSes; ++i) {
    ses.push_back(Se("se-fleet-" + std::to_string(i)));
    streams.push_back(ses.back()->Open("test_rpc:" + ses.back()->uuid()));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        int connected = 0;
        const SeProxyInfoResponse stats = Stats();
        for (const auto& s : stats.streams()) connected += s.is_connected() ? 1 : 0;
        return connected == kSes && servers_.proxy->BoundQueuesForTest() == kSes;
      },
      120s));
  EXPECT_LE(ProxyConnections(*look.client, others), 64);

  // Every SE answers a call made to it.
  std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
  for (int i = 0; i < kSes; ++i) calls.push_back(EnqueuePing(*caller_, "test_rpc:" + ses[i]->uuid(), "call-" + std::to_string(i)));
  for (int i = 0; i < kSes; ++i) {
    auto task = streams[i]->Next(30s);
    ASSERT_TRUE(task.has_value()) << ses[i]->uuid();
    ASSERT_EQ(task->task_base().uuid(), "call-" + std::to_string(i));
    ASSERT_TRUE(streams[i]->Send(ses[i]->Answer(*task, PingReplyBytes("from-" + ses[i]->uuid()))));
  }
  for (int i = 0; i < kSes; ++i) {
    auto reply = calls[i]->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << ses[i]->uuid() << ": " << reply.status();
    EXPECT_EQ((*reply)->response().response_data(), PingReplyBytes("from-" + ses[i]->uuid()));
  }
  calls.clear();

  // 50 busy SEs, their tasks called back to back, spread over the fleet (so
  // over the lanes), while the others stay idle.
  std::vector<int> busy;
  for (int i = 0; i < kBusy; ++i) busy.push_back(i * (kSes / kBusy) + 7);
  for (int n = 0; n < kTasksPerBusySe; ++n) {
    for (int i : busy) {
      calls.push_back(EnqueuePing(*caller_, "test_rpc:" + ses[i]->uuid(), ses[i]->uuid() + "/" + std::to_string(n)));
    }
  }
  for (int i : busy) {
    int32_t last_id = 0;
    for (int n = 0; n < kTasksPerBusySe; ++n) {
      auto task = streams[i]->Next(30s);
      ASSERT_TRUE(task.has_value()) << ses[i]->uuid() << " task " << n;
      EXPECT_EQ(task->task_base().uuid(), ses[i]->uuid() + "/" + std::to_string(n));
      EXPECT_GT(task->message_id(), last_id);
      last_id = task->message_id();
      ASSERT_TRUE(streams[i]->Send(ses[i]->Answer(*task, PingReplyBytes(task->task_base().uuid()))));
    }
  }
  for (const auto& c : calls) {
    auto reply = c->WaitForResponse();
    ASSERT_TRUE(reply.ok()) << c->GetTask().uuid() << ": " << reply.status();
    EXPECT_EQ((*reply)->response().response_data(), PingReplyBytes(c->GetTask().uuid()));
  }
  // Nothing else reached an SE, busy or idle.
  for (int i = 0; i < kSes; ++i) EXPECT_FALSE(streams[i]->Next(0ms).has_value()) << ses[i]->uuid();
  EXPECT_LE(ProxyConnections(*look.client, others), 64);
  for (auto& s : streams) s->Drop();
}

// The record's listener is held up (it waits for room on an older stream
// that reads nothing) while its queue's pop holds tasks it could not hand
// over. The stream that registered last closes: the close hands those tasks
// to the record at once, the SE's next stream registers without waiting for
// the listener, and every task reaches that stream once, in call order.
TEST_F(Proxy, AStreamClosedWhileItsTasksArePoppedHandsThemOverAtOnceAndLosesNone) {
  servers_ = {};
  options_.send_backlog = 1;
  options_.send_wait = 120s;  // the listener waits until the old stream goes
  StartProxy();
  LogCapture log;
  constexpr int kTasks = 1500;
  auto se = Se("se-held");
  const std::string queue = "test_rpc:se-held";
  auto old_stream = se->Open(queue, {.read = false});
  ASSERT_TRUE(Registered(queue));
  auto calls = CallUntilThePopHolds(*caller_, *proxy_tq_, queue, "held", kTasks);
  ASSERT_FALSE(HasFailure());
  kuv::infra::RedisClient& shard = *proxy_tq_->ShardOf(queue).client;

  // A newer stream registers (its stream and replay wait for the listener)
  // and closes.
  auto newer = se->Open(queue);
  ASSERT_TRUE(StreamsEntered(log, queue, 2));
  newer->Close();
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 0; }));
  // Nothing popped stays unacknowledged in redis: the record holds it.
  EXPECT_TRUE(WaitFor([&] {
    auto held = kuv::testing::InFlight(shard, queue);
    return held.ok() && held->integer == 0;
  }));
  auto next = se->Open(queue);
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 1; }, 20s))
      << "the close still holds the queue";
  old_stream->Drop();  // the listener goes on

  for (int n = 0; n < kTasks; ++n) {
    auto task = next->Next(30s);
    ASSERT_TRUE(task.has_value()) << "task " << n << " never came";
    ASSERT_EQ(task->task_base().uuid(), "held-" + std::to_string(n));
  }
  EXPECT_FALSE(next->Next(500ms).has_value());
  next->Close();
}

// The listener waits for room on a stream whose SE reads no more, with
// tasks piled up behind it; the SE's answer to the one task it read still
// reaches its caller at once, since answers do not wait for the listener.
TEST_F(Proxy, AnAnswerReachesItsCallerWhileTheListenerWaitsForRoom) {
  servers_ = {};
  options_.send_backlog = 1;
  options_.send_wait = 120s;
  StartProxy();
  auto se = Se("se-answer-held");
  const std::string queue = "test_rpc:se-answer-held";
  auto stream = se->Open(queue, {.read = false});
  ASSERT_TRUE(Registered(queue));
  auto first = EnqueuePing(*caller_, queue, "first");
  auto calls = CallUntilThePopHolds(*caller_, *proxy_tq_, queue, "behind", 1500);
  ASSERT_FALSE(HasFailure());
  // The first task went out as number 1 before the stream filled up.
  SeProxyMessage task;
  task.set_se_uuid(se->uuid());
  task.set_queue_name(queue);
  task.set_message_id(1);
  task.mutable_task_base()->set_uuid("first");
  task.mutable_task_base()->mutable_request()->set_method_name("Ping");
  ASSERT_TRUE(stream->Send(se->Answer(task, PingReplyBytes("answered"))));
  auto reply = first->WaitForResponse();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ((*reply)->response().response_data(), PingReplyBytes("answered"));
  stream->Drop();
}

// A busy queue moves to a redis connection of its own, where its dequeue
// waits behind its pop: calls keep their order there, and when the SE's
// stream closes, the waiting dequeue ends with the pop, so the queue keeps
// what is called while the SE is away for its next stream.
TEST_F(Proxy, ABusyQueuesOwnPopEndsWithItsStreamAndLosesNothing) {
  auto se = Se("se-busy");
  const std::string queue = "test_rpc:se-busy";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  // Rounds of calls bring the queue's notices to the shard's hot lane and
  // then to a lane of its own.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
    for (int n = 0; n < 5; ++n) {
      calls.push_back(EnqueuePing(*caller_, queue, "busy-" + std::to_string(round) + "-" + std::to_string(n)));
    }
    for (int n = 0; n < 5; ++n) {
      auto task = stream->Next(30s);
      ASSERT_TRUE(task.has_value()) << round << "/" << n;
      ASSERT_EQ(task->task_base().uuid(), "busy-" + std::to_string(round) + "-" + std::to_string(n));
      ASSERT_TRUE(stream->Send(se->Answer(*task, PingReplyBytes(task->task_base().uuid()))));
    }
    for (const auto& c : calls) {
      auto reply = c->WaitForResponse();
      ASSERT_TRUE(reply.ok()) << reply.status();
      EXPECT_EQ((*reply)->response().response_data(), PingReplyBytes(c->GetTask().uuid()));
    }
  }
  stream->Close();
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 0; }));
  auto away = CallSe("se-busy", "while-away");
  kuv::infra::RedisClient& shard = *proxy_tq_->ShardOf(queue).client;
  // The call waits for the SE's next stream: in redis, or held by the SE's
  // record when the ending pop's last dequeue took it (the queue counts as
  // unbound from the moment its stop began).
  ASSERT_TRUE(WaitFor([&] {
    auto n = shard.Do({"LLEN", "q:" + queue});
    if (n.ok() && n->integer > 0) return true;
    const auto stats = Stats();
    const auto* s = StreamOf(stats, queue);
    return s != nullptr && s->in_memory_messages_size() == 1;
  }));
  auto next = se->Open(queue);
  auto task = next->Next(30s);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("while-away"));
  ASSERT_TRUE(next->Send(se->Answer(*task, PingReplyBytes("back"))));
  auto reply = away.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "back");
  EXPECT_FALSE(next->Next(300ms).has_value());
  next->Close();
}

// A plain stop while a queue's pop holds tasks its record has no room for
// (the listener waits on a stream that reads nothing): the pop hands them
// back to the head of the queue in redis, in call order, and no in-flight
// record stays. Redis then holds exactly the tasks the record never took.
TEST_F(Proxy, APlainStopHandsWhatThePopsHoldBackToTheHeadOfTheirQueue) {
  servers_ = {};
  options_.send_backlog = 1;
  options_.send_wait = 120s;
  StartProxy();
  constexpr int kTasks = 1300;
  auto se = Se("se-stop");
  const std::string queue = "test_rpc:se-stop";
  auto stream = se->Open(queue, {.read = false});
  ASSERT_TRUE(Registered(queue));
  auto calls = CallUntilThePopHolds(*caller_, *proxy_tq_, queue, "stop", kTasks);
  ASSERT_FALSE(HasFailure());
  kuv::infra::RedisClient& shard = *proxy_tq_->ShardOf(queue).client;

  LogCapture log;
  servers_.Stop();  // as the role's SIGTERM does
  const kuv::testing::QueueContents q = kuv::testing::ReadQueue(shard, queue);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(q.in_flight, 0);
  const int left = static_cast<int>(q.waiting.size());
  ASSERT_GT(left, 0);
  ASSERT_LT(left, kTasks);
  // As the caller put them, from the first task the record never took to
  // the last one called, none missing and none twice.
  for (int i = 0; i < left; ++i) {
    const std::string want = "stop-" + std::to_string(kTasks - left + i);
    ASSERT_EQ(q.waiting[i].uuid, want) << "entry " << i;
    // The header the enqueue script wrote, kept: a request's, with the
    // time it was queued.
    const kuv::infra::TaskHeader header = kuv::infra::DecodeTaskHeader(q.waiting[i].header);
    EXPECT_EQ(header.kind, 1) << q.waiting[i].header;
    EXPECT_GT(header.sent_ms, 0) << q.waiting[i].header;
    TaskBase t;
    ASSERT_TRUE(t.ParseFromString(q.waiting[i].payload));
    EXPECT_EQ(t.uuid(), want);
  }
  stream->Drop();
  // The stream ends after the pops stopped: its queue's release learns at
  // once that the pop has ended, instead of waiting out its 3 s and saying
  // it could not end it.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "[killBrpop] [queue: " + queue + "]"); }));
  EXPECT_FALSE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, "Failed to kill brpop"); }, 4s));
}

// The task queue's shard restarts empty while an SE stays connected: the
// proxy's pops come back by themselves and make the SE's queue again, so a
// call made afterwards reaches the SE.
TEST_F(Proxy, AShardThatComesBackEmptyHasTheBoundQueuesMadeAgain) {
  // An idle queue waits on a shared connection; a busy one on its own,
  // its dequeue behind its pop.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a busy queue" : "an idle queue");
    const std::string uuid = busy ? "se-shard-back-busy" : "se-shard-back";
    auto se = Se(uuid);
    const std::string queue = "test_rpc:" + uuid;
    auto stream = se->Open(queue);
    ASSERT_TRUE(Registered(queue));
    for (int n = 0; busy && n < 4; ++n) {
      auto call = CallSe(uuid, "before-" + std::to_string(n));
      auto task = stream->Next(30s);
      ASSERT_TRUE(task.has_value());
      stream->Send(se->Answer(*task, PingReplyBytes("before")));
      ASSERT_TRUE(call.get().ok());
    }
    std::string err;
    ASSERT_TRUE(shard_->Restart(&err)) << err;
    ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
    kuv::infra::RedisClientOptions one;
    one.pool_size = 1;
    auto look = kuv::infra::MakeRedisClient(shard_->host(), shard_->port(), one);
    ASSERT_TRUE(look.ping.ok()) << look.ping;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto targets = look.client->Do({"HGET", "qmeta:" + queue, "targets"});
          return targets.ok() && targets->str == "q_of_q:" + queue + "-se_rpc_proxy:proxy-node";
        },
        30s));
    auto call = CallSe(uuid, "after");
    auto task = stream->Next(30s);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->task_base().request().request_data(), PingBytes("after"));
    stream->Send(se->Answer(*task, PingReplyBytes("back")));
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(*reply, "back");
    stream->Close();
  }
}

// Leaves every script but the put-back on the shard, as the loader stored
// them ("script:<name>" on the script store): the shard serves everything
// else. The put-back's source, to load again.
std::string TakePutBackAway(const RedisServer& shard_server, const RedisServer& store_server) {
  kuv::infra::RedisClient shard(shard_server.host(), shard_server.port());
  kuv::infra::RedisClient store(store_server.host(), store_server.port());
  auto names = store.Do({"KEYS", "script:*"});
  EXPECT_TRUE(names.ok()) << names.status();
  if (!names.ok()) return "";
  std::vector<std::string> others;
  std::string put_back;
  for (const auto& name : names->elements) {
    auto source = store.Do({"GET", name.str});
    EXPECT_TRUE(source.ok()) << source.status();
    if (!source.ok()) return "";
    (name.str == "script:restore_taken" ? put_back : others.emplace_back()) = source->str;
  }
  EXPECT_FALSE(put_back.empty());
  EXPECT_TRUE(shard.Do({"SCRIPT", "FLUSH"}).ok());
  for (const std::string& source : others) EXPECT_TRUE(shard.Do({"SCRIPT", "LOAD", source}).ok());
  return put_back;
}

// How often the put-back was tried and refused, by its log lines.
int PutBackTries(LogCapture& log) {
  const std::string refused = "cannot put back the tasks an earlier run of this worker held yet";
  int n = 0;
  for (const auto& line : log.Lines()) n += line.text.find(refused) != std::string::npos ? 1 : 0;
  return n;
}

// The first dequeue on a shard waits for the put-back of what an earlier
// run of the proxy held there; while that cannot run (here its script is
// missing on the shard, which serves everything else) it is tried again
// after pauses that grow to 8 s. Once it can run, the call that comes then
// is served at once: its notice has the put-back tried again, and the
// caller, who waits 4 s, does not wait for the put-back's next try.
TEST_F(Proxy, AQueueWaitingForItsPutBackIsServedOnceThePutBackCanRunNotAtItsNextTry) {
  ASSERT_NO_FATAL_FAILURE(RestartProxyOnAQueueOfItsOwn("proxy-put-back-late"));
  std::string put_back;
  ASSERT_NO_FATAL_FAILURE(put_back = TakePutBackAway(*shard_, *store_));
  ASSERT_FALSE(put_back.empty());
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  absl::Cleanup restore_script = [&] { ASSERT_TRUE(shard.Do({"SCRIPT", "LOAD", put_back}).ok()); };

  LogCapture log;
  auto tries = [&] { return PutBackTries(log); };
  const std::string uuid = "se-put-back-late";
  const std::string queue = "test_rpc:" + uuid;
  auto se = Se(uuid);
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  // Tried at once, then 1, 2 and 4 s later: the next try is 8 s away.
  ASSERT_TRUE(WaitFor([&] { return tries() >= 4; }, 30s)) << tries();
  std::move(restore_script).Invoke();

  PingReq ping;
  ping.set_uuid("after-put-back");
  ping.set_size_in_bytes(0);
  ping.set_count(0);
  auto task = std::make_unique<TaskBase>();
  task->set_uuid("put-back-call");
  task->set_sender_node_uuid("caller-node");
  task->set_type(TASK_TYPE_REQUEST);
  task->mutable_request()->set_method(0);
  task->mutable_request()->set_method_name("Ping");
  task->mutable_request()->set_request_data(*kuv::infra::ProtobufSerialize(&ping));
  task->mutable_request()->set_callback_queue("rsp-put-back-call");
  task->mutable_request()->set_timeout(4);
  auto call = std::async(std::launch::async, [&, task = std::move(task)]() mutable {
    kuv::infra::ClientSideTaskHandler handler(caller_, std::move(task), queue, false, 4);
    return handler.EnqueueAndWait();
  });
  auto got = stream->Next(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->task_base().request().request_data(), PingBytes("after-put-back"));
  stream->Send(se->Answer(*got, PingReplyBytes("put back")));
  auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.status() << " (" << tries() << " tries of the put-back)";
  PingRsp rsp;
  ASSERT_TRUE(kuv::infra::ProtobufParse((*reply)->response().response_data(), &rsp).ok());
  EXPECT_EQ(rsp.i_am_alive(), "put back");
  stream->Close();
}

// Many queues that want their tasks while the put-back keeps failing (40
// SEs connect meanwhile) have it tried a round at most, not once per queue:
// a put-back that cannot run costs a try and a line a round however large
// the fleet. Once it can run, every SE is served.
TEST_F(Proxy, ManyQueuesWaitingForAPutBackThatFailsHaveItTriedARoundAtMost) {
  ASSERT_NO_FATAL_FAILURE(RestartProxyOnAQueueOfItsOwn("proxy-put-back-many"));
  std::string put_back;
  ASSERT_NO_FATAL_FAILURE(put_back = TakePutBackAway(*shard_, *store_));
  ASSERT_FALSE(put_back.empty());
  kuv::infra::RedisClient shard(shard_->host(), shard_->port());
  absl::Cleanup restore_script = [&] { ASSERT_TRUE(shard.Do({"SCRIPT", "LOAD", put_back}).ok()); };

  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSes = 40;
  std::vector<std::unique_ptr<SeStandin>> ses;
  std::vector<std::string> queues;
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  for (int i = 0; i < kSes; ++i) {
    queues.push_back("test_rpc:se-put-back-many-" + std::to_string(i));
    ses.push_back(Se("se-put-back-many-" + std::to_string(i)));
    streams.push_back(ses.back()->Open(queues.back()));
  }
  for (const std::string& queue : queues) ASSERT_TRUE(Registered(queue)) << queue;
  // Every SE's queue has wanted its tasks by now; the tries are the
  // rounds' (at once, then 1, 2 and 4 s apart) and at most one a second
  // beside them.
  ASSERT_TRUE(WaitFor([&] { return PutBackTries(log) >= 2; }, 30s)) << PutBackTries(log);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(PutBackTries(log), 2 + static_cast<int>(secs) + 1) << "in " << secs << " s";

  std::move(restore_script).Invoke();
  // One call to each SE, answered through the proxy.
  for (int i = 0; i < kSes; ++i) {
    SCOPED_TRACE(queues[i]);
    auto call = std::async(std::launch::async, [&, i] {
      auto task = std::make_unique<TaskBase>();
      task->set_uuid("put-back-many-call-" + std::to_string(i));
      task->set_sender_node_uuid("caller-node");
      task->set_type(TASK_TYPE_REQUEST);
      task->mutable_request()->set_method(0);
      task->mutable_request()->set_method_name("Ping");
      task->mutable_request()->set_request_data(PingBytes("many-" + std::to_string(i)));
      task->mutable_request()->set_callback_queue("rsp-put-back-many-" + std::to_string(i));
      task->mutable_request()->set_timeout(20);
      kuv::infra::ClientSideTaskHandler handler(caller_, std::move(task), queues[i], false, 20);
      return handler.EnqueueAndWait();
    });
    auto got = streams[i]->Next(30s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->task_base().request().request_data(), PingBytes("many-" + std::to_string(i)));
    streams[i]->Send(ses[i]->Answer(*got, PingReplyBytes("many")));
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.status();
  }
  for (auto& stream : streams) stream->Close();
}

// The task queue's shard restarts empty while an SE is away (its stream
// closed, its queue released): nobody pops the queue meanwhile, so nothing
// notices the loss then. When the SE comes back (not as a first connect),
// its queue is made again, and the calls made from then on reach it; a
// queue left unmade is never announced, and every call to the SE ran into
// its time-out for good.
TEST_F(Proxy, AnSeThatComesBackAfterItsShardRestartedEmptyGetsItsCalls) {
  const std::string uuid = "se-back-after-shard";
  const std::string queue = "test_rpc:" + uuid;
  auto se = Se(uuid);
  {
    LogCapture log;
    auto stream = se->Open(queue);
    ASSERT_TRUE(Registered(queue));
    stream->Close();
    ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "[killBrpop] [queue: " + queue + "]"); }));
  }
  // An SE that stays: once its queue is made again, the proxy's pops are
  // back on the restarted shard, and the away SE's return comes after that.
  const std::string stayer = "se-stays-on-shard";
  auto stays = Se(stayer);
  auto stayer_stream = stays->Open("test_rpc:" + stayer);
  ASSERT_TRUE(Registered("test_rpc:" + stayer));
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  kuv::infra::RedisClient raw(shard_->host(), shard_->port());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto n = raw.Do({"EXISTS", "qmeta:test_rpc:" + stayer});
        return n.ok() && n->integer == 1;
      },
      30s));
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  for (const std::string tag : {"back-1", "back-2"}) {
    auto call = CallSe(uuid, tag);
    auto task = stream->Next(30s);
    ASSERT_TRUE(task.has_value()) << tag;
    EXPECT_EQ(task->task_base().request().request_data(), PingBytes(tag));
    stream->Send(se->Answer(*task, PingReplyBytes(tag)));
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(*reply, tag);
  }
  stream->Close();
  stayer_stream->Close();
}

// A shard that comes back before its scripts, under a busy queue on a lane
// of its own: both the queue's making and its dequeue fail and are owed to
// the same retry round. Once the scripts are there, every call reaches the
// SE as before, each within its time-out.
TEST_F(Proxy, ABusyQueueIsServedAgainWhenItsShardGetsItsScriptsBackLate) {
  auto se = Se("se-late-scripts");
  const std::string queue = "test_rpc:se-late-scripts";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  std::jthread answerer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto task = stream->Next(100ms);
      PingReq req;
      if (task && req.ParsePartialFromString(task->task_base().request().request_data())) {
        stream->Send(se->Answer(*task, PingReplyBytes(req.uuid())));
      }
    }
  });
  // Rounds of calls bring the queue's notices to a lane of its own.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<kuv::infra::ClientSideTaskHandler>> calls;
    for (int n = 0; n < 5; ++n) {
      calls.push_back(EnqueuePing(*caller_, queue, "hot-" + std::to_string(round) + "-" + std::to_string(n)));
    }
    for (const auto& c : calls) ASSERT_TRUE(c->WaitForResponse().ok());
  }
  LogCapture log;
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  // The proxy is back on the server and finds no scripts there.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& line : log.Lines()) {
          if (line.text.find("[popHub] retrying the pops of") != std::string::npos &&
              line.text.find("NOSCRIPT") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s));
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  // The retry rounds have backed off meanwhile (up to 8 s apart), so the
  // first calls may wait out a round. From then on the queue is served as
  // before: eight calls in a row, each within its method's time-out (5 s),
  // as the controller's callers wait. On a queue left with its dequeue
  // owed, every other call ran into its time-out, for good.
  int in_a_row = 0, made = 0;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (in_a_row < 8 && std::chrono::steady_clock::now() < until) {
    const std::string tag = "after-" + std::to_string(made++);
    auto reply = CallSe("se-late-scripts", tag).get();
    in_a_row = reply.ok() && *reply == tag ? in_a_row + 1 : 0;
  }
  EXPECT_EQ(in_a_row, 8) << "after " << made << " calls";
}

// While the shard cannot serve the pops (back, but without its scripts),
// their retry rounds, each logged once, come further and further apart
// instead of once a second; once it can, the queue is served again.
TEST_F(Proxy, WhileAShardCannotServeThePopsTheyRetryLessAndLessOften) {
  auto se = Se("se-away-shard");
  const std::string queue = "test_rpc:se-away-shard";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  LogCapture log;
  std::string err;
  ASSERT_TRUE(shard_->Restart(&err)) << err;
  // When each retry line was first seen.
  std::vector<std::chrono::steady_clock::time_point> seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        size_t n = 0;
        for (const auto& line : log.Lines()) n += line.text.find("[popHub] retrying the pops of") != std::string::npos;
        while (seen.size() < n) seen.push_back(std::chrono::steady_clock::now());
        std::this_thread::sleep_for(5ms);
        return seen.size() >= 3;
      },
      60s));
  // A round a second would put the third line 2 s after the first; pauses
  // of 1 s and then 2 s put it 3 s after.
  EXPECT_GE(seen[2] - seen[0], 2900ms);
  ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &err)) << err;
  auto call = CallSe("se-away-shard", "back");
  auto task = stream->Next(60s);
  ASSERT_TRUE(task.has_value());
  stream->Send(se->Answer(*task, PingReplyBytes("served")));
  // The call may have timed out while the lanes waited out their pause.
  auto reply = call.get();
  if (reply.ok()) EXPECT_EQ(*reply, "served");
}

// Tasks whose callers stopped waiting while the SE was away, one sent to
// the SE and never answered, one still in redis, are not sent when the SE
// comes back: the first task its new stream gets is the live call's.
TEST_F(Proxy, TasksWhoseCallersStoppedWaitingAreNotSentWhenTheSeComesBack) {
  auto se = Se("se-gone");
  const std::string queue = "test_rpc:se-gone";
  // A method whose callers wait 3 s; the caller here gives up after 1 s.
  const auto enqueue = [&](const std::string& tag) {
    auto task = std::make_unique<TaskBase>();
    task->set_uuid(tag);
    task->set_type(TASK_TYPE_REQUEST);
    task->set_sender_node_uuid(caller_->GetNodeUuid());
    auto [txn, response_queue] = caller_->GetResponseQueueName();
    auto* r = task->mutable_request();
    r->set_method(0);
    r->set_method_name("HangTestMethodTimeout");
    r->set_request_data("x");
    r->set_timeout(1);
    r->set_callback_queue(response_queue);
    r->set_transaction_uuid(txn);
    auto h = std::make_unique<kuv::infra::ClientSideTaskHandler>(caller_, std::move(task), queue, false, 1);
    EXPECT_TRUE(h->EnqueueTask().ok()) << tag;
    return h;
  };
  auto first = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto pending = enqueue("sent-then-gone");
  auto sent = first->Next(30s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->task_base().uuid(), "sent-then-gone");
  EXPECT_FALSE(pending->WaitForResponse().ok());
  first->Drop();
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->BoundQueuesForTest() == 0; }));
  auto queued = enqueue("queued-then-gone");
  EXPECT_FALSE(queued->WaitForResponse().ok());
  // Both callers' waits (the method's 3 s, and some slack for the clocks)
  // are over.
  const auto gone_at = std::chrono::steady_clock::now() + 6s;
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() > gone_at; }, 30s));

  auto back = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto live = CallSe("se-gone", "live");
  auto task = back->Next(30s);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("live")) << task->task_base().uuid();
  back->Send(se->Answer(*task, PingReplyBytes("live-answer")));
  auto reply = live.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "live-answer");
  EXPECT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() == 0; }));
  kuv::infra::RedisClient& shard = *proxy_tq_->ShardOf(queue).client;
  const kuv::testing::QueueContents q = kuv::testing::ReadQueue(shard, queue);
  EXPECT_EQ(q.in_flight, 0);
  EXPECT_TRUE(q.waiting.empty());
}

// How a stream ends is logged at the level of its cause: the SE closing
// its side is the normal end (info, status OK); a message that fails to
// decode is a receive error (error level), and the stream's status is that
// error.
TEST_F(Proxy, AStreamsEndIsLoggedAtTheLevelOfItsCause) {
  SeProxyMessage no_uuid;  // se_uuid is required
  no_uuid.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  no_uuid.set_queue_name("test_rpc:se-bad");
  struct Row {
    const char* name;
    std::optional<std::string> bytes;  // none: the SE closes its side
    grpc::StatusCode code;
    std::string status;
    std::string err;  // what the log line says
    google::LogSeverity severity;
  };
  const std::vector<Row> rows = {
      {"the SE closes its side", std::nullopt, grpc::StatusCode::OK, "", "EOF", google::GLOG_INFO},
      {"a required field missing", no_uuid.SerializePartialAsString(), grpc::StatusCode::INTERNAL,
       "failed to decode the received message: missing required fields: se_uuid",
       "failed to decode the received message: missing required fields: se_uuid", google::GLOG_ERROR},
      {"bytes that are no message", std::string("\xff\xff\xff\xff", 4), grpc::StatusCode::INTERNAL,
       "failed to decode the received message", "failed to decode the received message", google::GLOG_ERROR},
  };
  auto se = Se("se-bad");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(servers_.port), grpc::InsecureChannelCredentials());
    grpc::ClientContext ctx;
    ctx.AddMetadata("grpctoken", Token("se-bad"));
    ctx.AddMetadata("queue", "test_rpc:se-bad");
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(),
            grpc::internal::RpcMethod("/SeProxyService/Connect", grpc::internal::RpcMethod::BIDI_STREAMING, channel),
            &ctx));
    ASSERT_TRUE(Registered("test_rpc:se-bad"));
    if (row.bytes) {
      grpc::Slice slice(*row.bytes);
      ASSERT_TRUE(rw->Write(grpc::ByteBuffer(&slice, 1)));
    } else {
      ASSERT_TRUE(rw->WritesDone());
    }
    grpc::ByteBuffer ignored;
    while (rw->Read(&ignored)) {
    }
    const grpc::Status st = rw->Finish();
    EXPECT_EQ(st.error_code(), row.code);
    EXPECT_EQ(st.error_message(), row.status);
    const std::string line =
        "[Stream Read Loop] [seUuid: se-bad] [queue: test_rpc:se-bad] Exiting stream with err: " + row.err;
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& l : log.Lines()) {
        if (l.text == line) return true;
      }
      return false;
    }));
    for (const auto& l : log.Lines()) {
      if (l.text == line) {
        EXPECT_EQ(l.severity, row.severity) << l.text;
      }
    }
    // The record learns that its stream is gone.
    EXPECT_TRUE(WaitFor([&] { return !StreamOf(Stats(), "test_rpc:se-bad")->is_connected(); }));
  }
}

// A queue that cannot be created refuses the stream and nothing else: the
// process serves on, and the SE's next stream binds the queue.
TEST_F(Proxy, AQueueThatCannotBeCreatedRefusesTheStreamAndTheProxyServesOn) {
  LogCapture log;
  kuv::infra::RedisClient raw(shard_->host(), shard_->port());
  auto se = Se("se-nocreate");
  const std::string queue = "test_rpc:se-nocreate";
  struct Row {
    const char* name;
    bool bound_before;  // the record exists, bound, when creation fails
    bool first_connect;
  };
  for (const Row& row : std::vector<Row>{{"a new record", false, false}, {"a first connection", true, true}}) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<SeStandin::Stream> before;
    if (row.bound_before) {
      before = se->Open(queue);
      ASSERT_TRUE(Registered(queue));
    }
    ASSERT_TRUE(raw.Do({"SCRIPT", "FLUSH"}).ok());  // every script call fails now
    auto refused = se->Open(queue, {.first_connect = row.first_connect});
    const grpc::Status st = refused->Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[taskqueueQueueConfig] [seUuid: se-nocreate] [queue: " + queue +
                                                     "] ERROR: Queue creation failed on Redis Client"));
    std::string reload_error;
    ASSERT_TRUE(kuv::testing::LoadScripts(*store_, {shard_}, &reload_error)) << reload_error;
    if (before) {
      before->Drop();
      ASSERT_TRUE(WaitFor([&] { return !StreamOf(Stats(), queue)->is_connected(); }));
    }
    // A plain reconnection binds the queue again.
    auto stream = se->Open(queue);
    ASSERT_TRUE(Registered(queue));
    auto call = CallSe("se-nocreate", row.name);
    auto task = stream->Next();
    ASSERT_TRUE(task.has_value());
    stream->Send(se->Answer(*task, PingReplyBytes(row.name)));
    auto reply = call.get();
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(*reply, row.name);
    stream->Drop();
    ASSERT_TRUE(WaitFor([&] { return !StreamOf(Stats(), queue)->is_connected(); }));
  }
}

// A new record starts from an empty queue: a task that waited in redis while
// the proxy was down belongs to a caller that has given up by the time the
// SE could answer it.
TEST_F(Proxy, AfterARestartTheSeGetsNoTaskThatWaitedInRedis) {
  auto se = Se("se-restart");
  const std::string queue = "test_rpc:se-restart";
  {
    auto stream = se->Open(queue);
    ASSERT_TRUE(Registered(queue));
    stream->Drop();
  }
  servers_ = {};  // the proxy goes down
  auto stale = CallSe("se-restart", "while-down");
  kuv::infra::RedisClient raw(shard_->host(), shard_->port());
  ASSERT_TRUE(WaitFor([&] {
    auto n = raw.Do({"LLEN", "q:" + queue});
    return n.ok() && n->integer > 0;  // the task waits in redis
  }));
  StartProxy();
  se = Se("se-restart");
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto fresh = CallSe("se-restart", "after-restart");
  auto task = stream->Next();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->task_base().request().request_data(), PingBytes("after-restart"));
  EXPECT_EQ(task->message_id(), 1);
  stream->Send(se->Answer(*task, PingReplyBytes("after-restart")));
  auto reply = fresh.get();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "after-restart");
  EXPECT_FALSE(stale.get().ok());  // its caller's own time-out ended its wait
}

TEST_F(Proxy, TraceSettingsFromTheDatastoreChangeWhatIsLogged) {
  auto se = Se("se-trace");
  const std::string queue = "test_rpc:se-trace";
  auto stream = se->Open(queue);
  ASSERT_TRUE(Registered(queue));
  auto round = [&](const std::string& tag) {
    auto call = CallSe("se-trace", tag);
    auto task = stream->Next();
    ASSERT_TRUE(task.has_value());
    stream->Send(se->Answer(*task, PingReplyBytes(tag)));
    EXPECT_EQ(*call.get(), tag);
  };
  {
    LogCapture log;
    round("quiet");
    EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Received Controller => SE RPC Request"));
  }
  kuv::infra::Datastore ds(*ds_common_);
  DebugController obj;
  obj.set_uuid("debugcontroller-1");
  obj.set_name("se_rpc_proxy_debug");
  obj.set_sub_module(SE_RPC_PROXY_DEBUG);
  obj.set_trace_level(TRACE_LEVEL_DEBUG);
  obj.set_log_level(LOG_LEVEL_DISABLED);
  obj.set_tenant_uuid("admin");
  obj.mutable_filters()->set_type(SE_RPC_PROXY_DEBUG);
  obj.mutable_filters()->mutable_se_rpc_proxy_filter()->set_se_uuid("SE-TRACE");  // case does not matter
  ASSERT_TRUE(ds.Save("debugcontroller", obj.uuid(), &obj, nullptr).ok());
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->LogFiltersMatch("Ping", "se-trace", queue, 2); }));
  {
    LogCapture log;
    round("loud");
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "[handleControllerToSeRPCRequest] [method: Ping] [seUuid: se-trace] [queue: " +
                                                    queue + "] [taskUuid: "));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Received Controller => SE RPC Request: \n" + std::string(74, '=') +
                                                    "\nSeProxyMessage\n\tqueue: " + queue + "\n\tse_uuid: se-trace\nTask"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Received Controller => SE RPC Response"));
    // Level 2 dumps messages but not listener events.
    EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Sent message over stream"));
  }
  EXPECT_FALSE(servers_.proxy->LogFiltersMatch("Ping", "another-se", queue, 2));
  obj.set_trace_level(TRACE_LEVEL_DEBUG_DETAIL);
  ASSERT_TRUE(ds.Save("debugcontroller", obj.uuid(), &obj, nullptr).ok());
  ASSERT_TRUE(WaitFor([&] { return servers_.proxy->LogFiltersMatch("", "se-trace", queue, 3); }));
  {
    LogCapture log;
    round("detail");
    // The line of the sent task is told once the send returned, which may
    // be after the SE answered.
    EXPECT_TRUE(WaitFor([&] {
      return log.Contains(google::GLOG_INFO,
                          "[requestReceivedChannel] [seUuid: se-trace] [queue: " + queue + "] [taskUuid: ");
    }));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Sent message over stream"));
  }
  ASSERT_TRUE(ds.Delete("debugcontroller", obj.uuid()).ok());
}

// The clean-up reads the service-engine table of a real database through
// the process's database handle.
TEST_F(Proxy, DeletedSesLoseTheirRecordsAtTheSecondPass) {
  std::string err;
  auto pg = kuv::testing::PostgresServer::Start(&err);
  ASSERT_NE(pg, nullptr) << err;
  ASSERT_TRUE(pg->RunSql(kuv::testing::ProjectTablesSql(), &err)) << err;
  const std::string root = ::testing::TempDir() + "/kuv-proxy-root-" + std::to_string(getpid());
  kuv::testing::RemoveAtExit(root);
  kuv::testing::SeedDbRoot(root);
  kuv::testing::UseProcessDb(root, pg->port());
  options_.list_service_engines = nullptr;
  servers_ = {};
  use_db_ = true;
  StartProxy();

  auto gone = Se("se-gone");
  auto kept = Se("se-kept");
  auto lower = Se("se-case");
  auto upper = Se("SE-CASE");
  auto g1 = gone->Open("test_rpc:se-gone");
  auto g2 = gone->Open(gone->SeToControllerQueue());
  auto k1 = kept->Open("test_rpc:se-kept");
  auto l1 = lower->Open("test_rpc:se-case");
  auto u1 = upper->Open("test_rpc:SE-CASE");
  for (const char* q : {"test_rpc:se-gone", "se-to-controller:se-gone", "test_rpc:se-kept", "test_rpc:se-case",
                        "test_rpc:SE-CASE"}) {
    ASSERT_TRUE(Registered(q)) << q;
  }
  ASSERT_TRUE(pg->RunSql("INSERT INTO api_serviceengine (uuid, name) VALUES ('se-kept', 'a'), ('se-case', 'b'), "
                         "('se-gone', 'c')",
                         &err))
      << err;
  servers_.proxy->CleanupDeletedSes();  // marks SE-CASE only
  ASSERT_TRUE(pg->RunSql("DELETE FROM api_serviceengine WHERE uuid = 'se-gone'", &err)) << err;
  servers_.proxy->CleanupDeletedSes();  // removes SE-CASE, marks se-gone
  EXPECT_EQ(Stats().streams_size(), 4);
  EXPECT_EQ(StreamOf(Stats(), "test_rpc:SE-CASE"), nullptr);

  // Two failed reads in a row remove nothing.
  pg->Stop();
  servers_.proxy->CleanupDeletedSes();
  servers_.proxy->CleanupDeletedSes();
  EXPECT_EQ(Stats().streams_size(), 4);
  std::string restart_err;
  pg = kuv::testing::PostgresServer::Start({.port = pg->port()}, &restart_err);
  ASSERT_NE(pg, nullptr) << restart_err;
  ASSERT_TRUE(pg->RunSql(kuv::testing::ProjectTablesSql(), &err)) << err;
  ASSERT_TRUE(pg->RunSql("INSERT INTO api_serviceengine (uuid, name) VALUES ('se-kept', 'a'), ('se-case', 'b')", &err))
      << err;
  servers_.proxy->CleanupDeletedSes();  // marks se-gone again
  servers_.proxy->CleanupDeletedSes();  // removes it: exact uuids only
  const auto after = Stats();
  EXPECT_EQ(after.streams_size(), 2);
  EXPECT_NE(StreamOf(after, "test_rpc:se-kept"), nullptr);
  EXPECT_NE(StreamOf(after, "test_rpc:se-case"), nullptr);
  // The removed SE's queue is gone from redis; the others' stay.
  kuv::infra::RedisClient raw(shard_->host(), shard_->port());
  EXPECT_TRUE(raw.HGetAll("qmeta:test_rpc:se-gone")->empty());
  EXPECT_TRUE(raw.HGetAll("qmeta:test_rpc:SE-CASE")->empty());
  EXPECT_FALSE(raw.HGetAll("qmeta:test_rpc:se-case")->empty());

  servers_ = {};
  kuv::infra::ResetDbForTest();
  kuv::infra::SetDbHostSourceForTest(nullptr);
  kuv::infra::SetRootPrefixForTest("");
  std::filesystem::remove_all(root);
}

// A proxy whose lease another run of its uuid took over no longer looks
// for deleted SEs (whose queues the clean-up deletes) or reads the trace
// settings: those are the successor's now.
TEST_F(Proxy, ARunTakenOverLeavesTheCleanUpToItsSuccessor) {
  auto listed = std::make_shared<std::atomic<int>>(0);
  options_.cleanup_interval = 20ms;
  options_.list_service_engines = [listed]() -> absl::StatusOr<std::vector<std::string>> {
    ++*listed;
    return std::vector<std::string>{};
  };
  RestartProxyOnAQueueOfItsOwn("proxy-taken-over");
  ASSERT_TRUE(own_tq_->TakeLease().ok());
  ASSERT_TRUE(WaitFor([&] { return listed->load() >= 3; })) << "the clean-up loop does not run";
  ASSERT_TRUE(kuv::testing::TakeLeaseOver(*own_tq_));
  const int at = listed->load();
  // A pass may have been under way; a loop that went on would make about
  // 25 more in this time.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(listed->load(), at + 1);
}

TEST_F(Proxy, AStreamWhoseWritesFailedFirstStillEndsItsRecord) {
  // The SE stops reading while large tasks pile up, so the proxy's writes
  // are outstanding when the connection drops: the failed write comes
  // before the end of the reading side, and the record must still learn
  // that its only stream is gone.
  auto se = Se("se-wr");
  const std::string queue = "test_rpc:se-wr";
  auto stream = se->Open(queue, {.read = false});
  ASSERT_TRUE(Registered(queue));
  std::vector<std::future<absl::Status>> calls;
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 120; ++i) {
    calls.push_back(std::async(std::launch::async, [big, i]() -> absl::Status {
      kuv::rpc::CallContext ctx;
      ctx.metadata["uuid"] = "se-wr";
      PingReq req;
      req.set_uuid(big + std::to_string(i));
      req.set_size_in_bytes(0);
      req.set_count(0);
      PingRsp rsp;
      return caller_->Invoke(ctx, "/TestRpcService/Ping", req, &rsp);
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return StreamOf(Stats(), queue)->in_memory_messages_size() >= 100; }));
  std::this_thread::sleep_for(200ms);
  stream->Drop();
  EXPECT_TRUE(WaitFor([&] { return !StreamOf(Stats(), queue)->is_connected(); }, 5s));
  for (auto& c : calls) c.wait();
}

TEST_F(Proxy, StatsListSeToControllerStreamsFirstWithPendingMessages) {
  auto se = Se("se-stats");
  auto up = se->Open(se->SeToControllerQueue());
  auto down = se->Open("test_rpc:se-stats");
  ASSERT_TRUE(Registered("test_rpc:se-stats"));
  ASSERT_TRUE(Registered(se->SeToControllerQueue()));
  auto call = CallSe("se-stats", "s");
  auto task = down->Next();
  ASSERT_TRUE(task.has_value());

  auto stub = SeProxyDebugService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(servers_.debug_port),
                                                               grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  SeProxyInfoRequest req;
  req.add_se_uuid("SE-STATS");
  SeProxyInfoResponse rsp;
  ASSERT_TRUE(stub->GetStreamStats(&ctx, req, &rsp).ok());
  ASSERT_EQ(rsp.streams_size(), 2);
  EXPECT_EQ(rsp.streams(0).stream_type(), SE_TO_CONTROLLER_STREAM);
  EXPECT_EQ(rsp.streams(1).stream_type(), CONTROLLER_TO_SE_STREAM);
  EXPECT_EQ(rsp.streams(1).num_stream_reconnects(), 1);
  EXPECT_TRUE(rsp.streams(1).is_connected());
  ASSERT_EQ(rsp.streams(1).in_memory_messages_size(), 1);
  EXPECT_EQ(rsp.streams(1).in_memory_messages(0).method_name(), "Ping");
  EXPECT_EQ(rsp.streams(1).in_memory_messages(0).message_id(), 1);
  EXPECT_EQ(rsp.streams(1).in_memory_messages(0).task_uuid(), task->task_base().uuid());
  down->Send(se->Answer(*task, PingReplyBytes("s")));
  EXPECT_EQ(*call.get(), "s");
}

// The texts and rules of the pending list, without streams.
TEST(ProxyTexts, ContextTagAndDumpAndWireNumbers) {
  using kuv::controller::serpcproxy::ContextTag;
  EXPECT_EQ((ContextTag{"handleControllerToSeRPCResponse", "M", "S", "Q", "T"}.Print()),
            "[handleControllerToSeRPCResponse] [method: M] [seUuid: S] [queue: Q] [taskUuid: T]");
  EXPECT_EQ((ContextTag{"f", std::nullopt, "S", std::nullopt, std::nullopt}.Print()), "[f] [seUuid: S]");
  EXPECT_EQ(ContextTag{}.Print(), "[]");
  SeProxyMessage m;
  m.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  m.set_se_uuid("S");
  m.set_queue_name("Q");
  const std::string rule(74, '=');
  EXPECT_EQ(kuv::controller::serpcproxy::SeProxyMessageToString(m),
            "\n" + rule + "\nSeProxyMessage\n\tqueue: Q\n\tse_uuid: S\nTask\n\tNIL\n" + rule + "\n");

  using kuv::controller::serpcproxy::WireMessageId;
  EXPECT_EQ(WireMessageId(1), 1);
  EXPECT_EQ(WireMessageId(2147483647), 2147483647);
  EXPECT_EQ(WireMessageId(2147483648LL), 1);  // wraps instead of going negative
  EXPECT_EQ(WireMessageId(0), 0);
}

}  // namespace
