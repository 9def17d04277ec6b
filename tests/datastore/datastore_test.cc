// The datastore client, datastore transactions and the notification
// infrastructure against real redis servers (objects, locks, script store
// and a task-queue shard) loaded with the project's own scripts.

#include "infra/datastore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "common.pb.h"
#include "infra/notification_infra.h"
#include "infra/redis_scripts.h"
#include "infra/secure_channel_controller.h"
#include "infra/taskqueue.h"
#include "infra/transaction.h"
#include "rpc/kuvrpc.h"
#include "secure_channel.pb.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/shell.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/test_paths.h"

namespace {

using kuv::testing::FixedDiscovery;
using kuv::testing::Sh;

using kuv::infra::Datastore;
using kuv::infra::DatastoreCommon;
using kuv::infra::Notification;
using kuv::infra::RedisClient;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

std::unique_ptr<Level1> L1(const std::string& uuid, const std::string& data) {
  auto m = std::make_unique<Level1>();
  m->set_uuid(uuid);
  m->set_data(data);
  m->set_tenant_uuid("tenant-a");
  return m;
}

std::unique_ptr<Level1Runtime> L1R(const std::string& uuid, const std::string& data) {
  auto m = std::make_unique<Level1Runtime>();
  m->set_uuid(uuid);
  m->set_data(data);
  return m;
}

class Store : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&script_store_, {&objects_, &locks_, &shard_}));
    kuv::infra::SetDsNodeUuid("ds-node");
    common_ = new std::shared_ptr<const DatastoreCommon>();
    ASSERT_NO_FATAL_FAILURE(
        kuv::testing::MakeDatastoreCommon(objects_->port(), locks_->port(), script_store_->port(), common_));
  }
  static void TearDownTestSuite() {
    delete common_;
    for (RedisServer* s : {objects_, locks_, script_store_, shard_}) delete s;
  }

  static void LoadScripts() {
    std::string err;
    ASSERT_TRUE(kuv::testing::LoadScripts(*script_store_, {objects_, locks_, shard_}, &err)) << err;
  }

  static RedisClient& Raw(RedisServer* s) {
    static std::map<int, std::unique_ptr<RedisClient>>* clients = new std::map<int, std::unique_ptr<RedisClient>>();
    auto& c = (*clients)[s->port()];
    if (!c) c = std::make_unique<RedisClient>(s->host(), s->port());
    return *c;
  }

  static kuv::infra::TransactionOptions Fast(int tries = 20, std::chrono::milliseconds wait = 100ms) {
    kuv::infra::TransactionOptions o;
    o.common = *common_;
    o.lock_tries = tries;
    o.lock_wait = wait;
    return o;
  }

  Datastore ds_{*common_};

  static inline RedisServer* objects_ = nullptr;
  static inline RedisServer* locks_ = nullptr;
  static inline RedisServer* script_store_ = nullptr;
  static inline RedisServer* shard_ = nullptr;
  static inline std::shared_ptr<const DatastoreCommon>* common_ = nullptr;
};

TEST_F(Store, SaveAndReadBackAtVersions) {
  EXPECT_EQ(ds_.Save("level1", "u1", nullptr, nullptr).message(), "both config and runtime are nil");
  EXPECT_EQ(Raw(objects_).Do({"EXISTS", "dsobj:level1:u1"}).value().integer, 0);

  ASSERT_TRUE(ds_.Save("level1", "u1", L1("u1", "c1").get(), nullptr).ok());
  Level1 config;
  Level1Runtime runtime;
  auto v1 = ds_.Get("level1", "u1", &config, &runtime);
  ASSERT_TRUE(v1.ok()) << v1.status();
  EXPECT_EQ(config.data(), "c1");
  EXPECT_FALSE(runtime.has_uuid());  // no runtime stored yet

  // Saving only the runtime keeps the stored configuration.
  ASSERT_TRUE(ds_.Save("level1", "u1", nullptr, L1R("u1", "r1").get()).ok());
  auto v2 = ds_.Get("level1", "u1", &config, &runtime);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(*v2, *v1 + 1);
  EXPECT_EQ(config.data(), "c1");
  EXPECT_EQ(runtime.data(), "r1");
  EXPECT_EQ(ds_.GetVer("level1", "u1").value(), *v2);
  EXPECT_EQ(Raw(locks_).Do({"SISMEMBER", "dsrec:level1", "u1"}).value().integer, 1);  // db_save_lock ran

  struct Row {
    const char* name;
    int64_t known;
    bool changed;
  };
  for (const Row& row : {Row{"older version", *v1, true}, Row{"same version", *v2, false},
                         Row{"newer version", *v2 + 5, false}, Row{"none", 0, true}}) {
    SCOPED_TRACE(row.name);
    Level1 c;
    auto r = ds_.GetCheckVer("level1", "u1", row.known, &c, nullptr);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->changed, row.changed);
    EXPECT_EQ(r->version, *v2);
    EXPECT_EQ(c.has_data(), row.changed);
  }
  auto typed = ds_.GetCheckVerDeprecated("level1", "u1", Level1::descriptor(), nullptr, 0);
  ASSERT_TRUE(typed.ok());
  ASSERT_NE(typed->config, nullptr);
  EXPECT_EQ(typed->runtime, nullptr);  // type not given

  ASSERT_TRUE(ds_.Save("level1", "u0", L1("u0", "x").get(), nullptr).ok());
  EXPECT_THAT(ds_.GetAllKeys("level1").value(), ::testing::ElementsAre("u0", "u1"));

  ASSERT_TRUE(ds_.Delete("level1", "u1").ok());
  kuv::testing::LogCapture logs;
  auto gone = ds_.Get("level1", "u1", &config, nullptr);
  EXPECT_EQ(gone.status().message(), "GET operation [level1:u1] failed. Object not found");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_FALSE(ds_.GetCheckVer("level1", "u1", 0, nullptr, nullptr).ok());
  EXPECT_EQ(ds_.GetVer("level1", "u1").value(), 0);
  EXPECT_THAT(ds_.GetAllKeys("level1").value(), ::testing::ElementsAre("u0"));

  // A re-created object carries on from its last version.
  ASSERT_TRUE(ds_.Save("level1", "u1", L1("u1", "again").get(), nullptr).ok());
  EXPECT_EQ(ds_.GetVer("level1", "u1").value(), *v2 + 1);
}

TEST_F(Store, BadStoredBytesAreErrors) {
  Raw(objects_).Do({"HSET", "dsobj:level1:bad", "config", "\xff\xff\xff\x01garbage", "ver", "3"}).IgnoreError();
  Raw(objects_).Do({"HSET", "dsobj:level1:badver", "config", "", "ver", "x"}).IgnoreError();
  Raw(objects_).Do({"SET", "dsobj:level1:wrongtype", "plain"}).IgnoreError();
  for (const char* uuid : {"bad", "badver", "wrongtype"}) {
    SCOPED_TRACE(uuid);
    Level1 config;
    EXPECT_FALSE(ds_.Get("level1", uuid, &config, nullptr).ok());
    EXPECT_FALSE(ds_.GetCheckVerDeprecated("level1", uuid, Level1::descriptor(), nullptr, 0).ok());
  }
  // A message without its required field does not reach the store.
  Level1 incomplete;
  EXPECT_FALSE(ds_.Save("level1", "incomplete", &incomplete, nullptr).ok());
  EXPECT_EQ(ds_.GetVer("level1", "incomplete").value(), 0);
}

TEST_F(Store, TableNames) {
  struct Row {
    std::string type;
    std::string table;
  };
  for (const Row& row : {Row{"VirtualService", "virtualservice"}, Row{"VirtualServiceRuntime", "virtualservice"},
                         Row{"BaseObjectRuntime", "baseobject"}, Row{"Runtime", "runtime"},
                         Row{"VSRaviZevizoSet", "vsdatascriptset"}}) {
    EXPECT_EQ(kuv::infra::DatastoreTableNameFromTypeName(row.type), row.table) << row.type;
  }
  EXPECT_EQ(kuv::infra::DatastoreTableNameFromProtobuf(nullptr), "");
  Level1Runtime r;
  EXPECT_EQ(kuv::infra::DatastoreTableNameFromProtobuf(&r), "level1");
}

TEST_F(Store, LocksAndUnexpectedLockReplies) {
  auto a = ds_.AcquireLocks("txn-a", "Level1:lk");
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_THAT(*a, ::testing::ElementsAre("Level1:lk"));
  EXPECT_TRUE(ds_.AcquireLocks("txn-a", "Level1:lk").ok());  // its own lock again
  EXPECT_EQ(ds_.AcquireLocks("txn-b", "Level1:lk").status().message(), "Locks are unavailable at this time");
  ASSERT_TRUE(ds_.ReleaseLocks("txn-b", *a).ok());  // not the holder: nothing released
  EXPECT_FALSE(ds_.AcquireLocks("txn-b", "Level1:lk").ok());
  ASSERT_TRUE(ds_.ReleaseLocks("txn-a", *a).ok());
  EXPECT_TRUE(ds_.AcquireLocks("txn-b", "Level1:lk").ok());
  ASSERT_TRUE(ds_.ReleaseLocks("txn-b", {"Level1:lk"}).ok());
}

TEST_F(Store, PipelinedWritesAreSentOnlyAtTheEnd) {
  ds_.BeginTransaction();
  ASSERT_TRUE(ds_.Save("level1", "p1", L1("p1", "x").get(), nullptr).ok());
  ASSERT_TRUE(ds_.DbNotify("Level1", "", "p1", false, false, true).ok());
  ds_.CancelTransaction();
  EXPECT_FALSE(ds_.pending());
  EXPECT_EQ(ds_.GetVer("level1", "p1").value(), 0);

  ds_.BeginTransaction();
  ASSERT_TRUE(ds_.Save("level1", "p1", L1("p1", "x").get(), nullptr).ok());
  EXPECT_EQ(Raw(objects_).Do({"EXISTS", "dsobj:level1:p1"}).value().integer, 0);
  ASSERT_TRUE(ds_.EndTransaction().ok());
  EXPECT_EQ(ds_.GetVer("level1", "p1").value(), 1);
  EXPECT_EQ(Raw(locks_).Do({"SISMEMBER", "dsrec:level1", "p1"}).value().integer, 1);
}

TEST_F(Store, TransactionWritesPairsTwinsAndDeletesFirst) {
  auto st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "t1",
      [](kuv::infra::Transaction& txn) {
        auto read = kuv::infra::GetDatastoreObject("t1", L1("t1", "v1"), L1R("t1", "r1"), &txn);
        EXPECT_EQ(read.status.message(), "GET operation [level1:t1] failed. Object not found");
        EXPECT_TRUE(read.pair->created());
        read.pair->Delete().IgnoreError();
        read.pair->Save().IgnoreError();
        read.pair->Save().IgnoreError();  // recorded once
        static_cast<Level1*>(read.pair->config())->set_data("edited");  // written at commit
        return absl::OkStatus();
      },
      Fast());
  ASSERT_TRUE(st.ok()) << st;
  Level1 config;
  EXPECT_EQ(ds_.Get("level1", "t1", &config, nullptr).value(), 1);
  EXPECT_EQ(config.data(), "edited");
  BaseObjectRuntime twin;
  ASSERT_TRUE(ds_.Get("baseobject", "t1", nullptr, &twin).ok());
  EXPECT_EQ(twin.tenant_uuid(), "tenant-a");
  EXPECT_TRUE(twin.has_name());
  EXPECT_EQ(Raw(locks_).Do({"KEYS", "dslock:*"}).value().elements.size(), 0u);

  // A type that opts out of the twin; and GetSeLocalIp on it.
  auto mapping = std::make_unique<SecureChannelMapping>();
  mapping->set_uuid("se-1");
  mapping->set_name("se-1");
  mapping->set_local_ip("100.64.0.7");
  auto pair = kuv::infra::GetDatastoreObject(*common_, "se-1", std::move(mapping), nullptr);
  ASSERT_TRUE(pair.pair->Save().ok());
  EXPECT_EQ(ds_.GetVer("baseobject", "se-1").value(), 0);
  EXPECT_EQ(kuv::infra::GetSeLocalIp(ds_, "se-1"), "100.64.0.7");
  EXPECT_EQ(kuv::infra::GetSeLocalIp(ds_, "se-none"), "");
  const kuv::infra::KuvControllerSecureChannel channel = kuv::infra::ControllerSecureChannel();
  EXPECT_EQ(channel.GetSeLocalIp(ds_, "se-1"), "100.64.0.7");
  EXPECT_EQ(channel.GetSeLocalIp(ds_, "se-none"), "");
}

// A pair kept after its transaction has ended: after a commit it writes at
// once (its twin and its lock record too), through nothing of the ended
// transaction; after an abort nothing writes it.
TEST_F(Store, PairKeptPastItsTransaction) {
  std::shared_ptr<kuv::infra::DatastoreObject> committed, aborted;
  ASSERT_TRUE(kuv::infra::DatastoreTransactionWithLock(
                  "Level1", "k1",
                  [&](kuv::infra::Transaction& txn) {
                    committed = kuv::infra::GetDatastoreObject("k1", L1("k1", "v1"), nullptr, &txn).pair;
                    return committed->Save();
                  },
                  Fast())
                  .ok());
  EXPECT_EQ(kuv::infra::DatastoreTransactionWithLock(
                "Level1", "k2",
                [&](kuv::infra::Transaction& txn) {
                  aborted = kuv::infra::GetDatastoreObject("k2", L1("k2", "v1"), nullptr, &txn).pair;
                  aborted->Save().IgnoreError();
                  return absl::InternalError("body failed");
                },
                Fast())
                .message(),
            "body failed");
  // Another transaction now runs where the ended ones had their frames.
  ASSERT_TRUE(kuv::infra::DatastoreTransactionWithLock("Level1", "k3", [](auto&) { return absl::OkStatus(); }, Fast())
                  .ok());
  ASSERT_EQ(ds_.GetVer("level1", "k1").value(), 1);

  static_cast<Level1*>(committed->config())->set_data("v2");
  ASSERT_TRUE(committed->Save().ok());
  Level1 config;
  EXPECT_EQ(ds_.Get("level1", "k1", &config, nullptr).value(), 2);
  EXPECT_EQ(config.data(), "v2");
  EXPECT_EQ(ds_.GetVer("baseobject", "k1").value(), 2);
  // Saved from another thread too: the pair is not tied to the ended
  // transaction's thread once it writes directly.
  std::thread([&] { EXPECT_TRUE(committed->Save().ok()); }).join();
  EXPECT_EQ(ds_.GetVer("level1", "k1").value(), 3);
  ASSERT_TRUE(committed->Delete().ok());
  EXPECT_EQ(Raw(objects_).Do({"EXISTS", "dsobj:level1:k1"}).value().integer, 0);
  EXPECT_EQ(Raw(locks_).Do({"SISMEMBER", "dsrec:level1", "k1"}).value().integer, 0);

  EXPECT_TRUE(aborted->Save().ok());
  EXPECT_TRUE(aborted->Delete().ok());
  EXPECT_EQ(Raw(objects_).Do({"EXISTS", "dsobj:level1:k2"}).value().integer, 0);
  EXPECT_EQ(Raw(objects_).Do({"EXISTS", "dsobj:baseobject:k2"}).value().integer, 0);
}

TEST_F(Store, AbortLeavesNoTrace) {
  const long long keys = Raw(objects_).Do({"DBSIZE"}).value().integer;
  const long long store_keys = Raw(script_store_).Do({"DBSIZE"}).value().integer;
  auto st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "a1",
      [](kuv::infra::Transaction& txn) {
        auto read = kuv::infra::GetDatastoreObject("a1", L1("a1", "v"), nullptr, &txn);
        read.pair->Save().IgnoreError();
        return absl::InternalError("body failed");
      },
      Fast());
  EXPECT_EQ(st.message(), "body failed");
  EXPECT_EQ(Raw(objects_).Do({"DBSIZE"}).value().integer, keys);
  EXPECT_EQ(Raw(script_store_).Do({"DBSIZE"}).value().integer, store_keys);
  EXPECT_EQ(Raw(locks_).Do({"EXISTS", "dslock:Level1:a1"}).value().integer, 0);
  // The next transaction gets the lock at once.
  int tries = 0;
  auto o = Fast(1, 0ms);
  o.sleep = [&](std::chrono::milliseconds) { ++tries; };
  EXPECT_TRUE(kuv::infra::DatastoreTransactionWithLock("Level1", "a1", [](auto&) { return absl::OkStatus(); }, o)
                  .ok());
  EXPECT_EQ(tries, 0);
}

TEST_F(Store, FailedWritesFailTheCommit) {
  // The objects store forgets its scripts: every queued write fails there.
  ASSERT_TRUE(Raw(objects_).Do({"SCRIPT", "FLUSH"}).ok());
  auto st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "f1",
      [](kuv::infra::Transaction& txn) {
        auto read = kuv::infra::GetDatastoreObject("f1", L1("f1", "v"), nullptr, &txn);
        read.pair->Save().IgnoreError();
        return absl::OkStatus();
      },
      Fast());
  LoadScripts();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr("NOSCRIPT"));
  EXPECT_EQ(Raw(locks_).Do({"EXISTS", "dslock:Level1:f1"}).value().integer, 0);  // released all the same

  // A message that cannot be serialized fails the commit and sends nothing.
  st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "f2",
      [](kuv::infra::Transaction& txn) {
        auto ok = kuv::infra::GetDatastoreObject("f2", L1("f2", "v"), nullptr, &txn);
        ok.pair->Save().IgnoreError();
        auto bad = kuv::infra::GetDatastoreObject("f3", std::make_unique<Level1>(), nullptr, &txn);
        bad.pair->Save().IgnoreError();
        return absl::OkStatus();
      },
      Fast());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ds_.GetVer("level1", "f2").value(), 0);
}

TEST_F(Store, ContendingTransactionsNeverOverlap) {
  std::atomic<int> inside{0}, most{0}, ran{0};
  auto body = [&](kuv::infra::Transaction&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(300ms);
    --inside;
    ++ran;
    return absl::OkStatus();
  };
  std::vector<std::jthread> threads;
  std::vector<absl::Status> results(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[i] = kuv::infra::DatastoreTransactionWithLock("Level1", "c1", body, Fast(40, 50ms));
    });
  }
  threads.clear();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(most.load(), 1);

  // While another holds the lock, the caller gives up and its body never runs.
  ASSERT_TRUE(ds_.AcquireLocks("holder", "Level1:c1").ok());
  bool body_ran = false;
  kuv::testing::LogCapture logs;
  auto st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "c1", [&](auto&) { body_ran = true; return absl::OkStatus(); }, Fast(3, 10ms));
  EXPECT_EQ(st.message(), "[ERROR]: Unable to acquire lock for resource: Level1:c1");
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "[ERROR]: [ERROR]: Unable to acquire lock for resource: Level1:c1"));
  EXPECT_FALSE(body_ran);
  ASSERT_TRUE(ds_.ReleaseLocks("holder", {"Level1:c1"}).ok());
}

TEST_F(Store, LockOfAKilledHolderExpires) {
  ASSERT_TRUE(Raw(locks_).Set("ds_lock_ttl_ms", "400").ok());
  // A separate process takes the lock and is killed before it releases it.
  // The hash of the source load-scripts installed, as the script store holds it.
  auto source = Raw(script_store_).Do({"GET", "script:db_acquire_locks"});
  ASSERT_TRUE(source.ok()) << source.status();
  const std::string sha = kuv::infra::Sha1Hex(source->str);
  ASSERT_EQ(Sh("redis-cli -p " + std::to_string(locks_->port()) + " EVALSHA " + sha +
               " 5 Level1:k1 '{\"filter\":[]}' down dead-holder w >/dev/null"),
            0);
  EXPECT_FALSE(ds_.AcquireLocks("other", "Level1:k1").ok());
  const auto start = std::chrono::steady_clock::now();
  bool body_ran = false;
  auto st = kuv::infra::DatastoreTransactionWithLock(
      "Level1", "k1", [&](auto&) { body_ran = true; return absl::OkStatus(); }, Fast(40, 50ms));
  EXPECT_TRUE(st.ok()) << st;
  EXPECT_TRUE(body_ran);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(Raw(locks_).Del("ds_lock_ttl_ms").ok());
}

// Collects what a handler receives.
class Inbox {
 public:
  void Put(Notification n) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(n));
    cv_.notify_all();
  }
  std::optional<Notification> Take(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    Notification n = std::move(items_.front());
    items_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> items_;
};

class Notifications : public Store {
 protected:
  static void SetUpTestSuite() {
    Store::SetUpTestSuite();
    if (::testing::Test::HasFatalFailure()) return;  // a server did not start
    kuv::infra::TaskqueueOptions o;
    o.node_uuid = "watcher-node";
    o.module_uuid = "mod";
    o.pool_size = 8;
    o.script_store_port = script_store_->port();
    o.tries = 1;
    o.loop_poll = 500ms;
    static FixedDiscovery* discovery = new FixedDiscovery(shard_->port());
    auto tq = kuv::infra::Taskqueue::Create(o, *discovery);
    ASSERT_TRUE(tq.ok()) << tq.status();
    tq_ = tq->release();
    watcher_ds_ = new Datastore(*common_);
    infra_ = new kuv::infra::NotificationInfra(tq_, watcher_ds_);
    inbox_ = new Inbox();
    infra_->SetCallbackFunction([](Notification n, std::function<void()> done) {
      inbox_->Put(std::move(n));
      done();
    });
    infra_->Register({"level1"});
    tq_->Run();
  }
  static void TearDownTestSuite() {
    delete tq_;
    delete infra_;
    delete watcher_ds_;
    delete inbox_;
    Store::TearDownTestSuite();
  }

  // The announcement of a created Level1 object, as the task queue
  // delivers it.
  static TaskBase Level1Created(const std::string& uuid) {
    TaskBase task;
    task.set_type(TASK_TYPE_DB_NOTIFICATION);
    TaskDbNotificationBase* db = task.mutable_db_notification();
    db->set_method(1);
    db->set_method_name("");
    db->set_pb_name("Level1");
    db->set_uuid(uuid);
    return task;
  }

  static inline kuv::infra::Taskqueue* tq_ = nullptr;
  static inline Datastore* watcher_ds_ = nullptr;
  static inline kuv::infra::NotificationInfra* infra_ = nullptr;
  static inline Inbox* inbox_ = nullptr;
};

TEST_F(Notifications, CreateUpdateDeleteReachTheHandler) {
  EXPECT_EQ(infra_->QueueOf("level1"), "notify-kuv-worker:level1-watcher-node");
  EXPECT_EQ(Raw(script_store_).Do({"SISMEMBER", "dswatch:level1", "notify-kuv-worker:level1-watcher-node"})
                .value()
                .integer,
            1);

  auto first = kuv::infra::GetDatastoreObject(*common_, "n1", L1("n1", "c"), L1R("n1", "r"));
  ASSERT_FALSE(first.status.ok());
  ASSERT_TRUE(first.pair->Save().ok());
  auto n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "CREATE");
  EXPECT_EQ(n->table, "level1");
  EXPECT_EQ(n->uuid, "n1");
  EXPECT_EQ(n->version, 1);
  ASSERT_NE(n->config, nullptr);
  ASSERT_NE(n->runtime, nullptr);
  EXPECT_EQ(static_cast<Level1&>(*n->config).data(), "c");
  EXPECT_FALSE(n->is_runtime);

  auto again = kuv::infra::GetDatastoreObject(*common_, "n1", L1("n1", ""), L1R("n1", ""));
  ASSERT_TRUE(again.status.ok());
  static_cast<Level1*>(again.pair->config())->set_data("c2");
  ASSERT_TRUE(again.pair->Save().ok());
  n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "UPDATE");
  EXPECT_EQ(n->version, 2);
  EXPECT_EQ(static_cast<Level1&>(*n->config).data(), "c2");

  ASSERT_TRUE(again.pair->Delete().ok());
  n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "DELETE");
  EXPECT_EQ(n->version, 0);
  EXPECT_EQ(n->config, nullptr);
  EXPECT_EQ(n->runtime, nullptr);
  EXPECT_FALSE(inbox_->Take(300ms).has_value());  // the twin's table is not watched
}

TEST_F(Notifications, DuplicatesAndUnknownTablesAreDropped) {
  auto pair = kuv::infra::GetDatastoreObject(*common_, "d1", L1("d1", "c"), nullptr);
  ASSERT_TRUE(pair.pair->Save().ok());
  ASSERT_TRUE(inbox_->Take().has_value());

  TaskBase task = Level1Created("d1");
  TaskDbNotificationBase* db = task.mutable_db_notification();
  kuv::testing::LogCapture logs;
  auto dup = infra_->MakeNotification(task);
  EXPECT_EQ(dup.status().message(), "pb and pb runtime are nil");
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO,
                            "Ignoring create/update notification for object level1 uuid d1 version 1 handled version 1"));

  db->set_pb_name("XRuntime");
  EXPECT_EQ(infra_->MakeNotification(task).status().message(), "received bad table x");

  // A delete of a table nobody registered still reaches the handler.
  db->set_method(2);
  auto del = infra_->MakeNotification(task);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->type, "DELETE");
  EXPECT_EQ(del->table, "x");

  // Runtime flag rules: lower-case "runtime" in the name, or no config read.
  db->set_method(1);
  db->clear_pb_name();
  db->set_pb_runtime_name("level1runtime");
  ASSERT_TRUE(ds_.Save("level1", "d1", nullptr, L1R("d1", "r").get()).ok());
  auto lower = infra_->MakeNotification(task);
  ASSERT_TRUE(lower.ok()) << lower.status();
  EXPECT_TRUE(lower->is_runtime);
  EXPECT_EQ(lower->config, nullptr);
  ASSERT_NE(lower->runtime, nullptr);
  EXPECT_EQ(lower->version, 2);

  // Bad stored bytes: an error, the task acknowledged, no crash.
  Raw(objects_).Do({"HSET", "dsobj:level1:d2", "config", "\xff\xfe", "ver", "1"}).IgnoreError();
  db->set_pb_name("Level1");
  db->clear_pb_runtime_name();
  db->set_uuid("d2");
  bool done = false;
  infra_->Callback("q", task, [&] { done = true; });
  EXPECT_TRUE(done);
}

// The objects' store is away when a notification is handled: the change is
// not lost with the failed read (the task neither acknowledged nor
// dropped); it is read again, backing off, and handed over once the store
// answers.
TEST_F(Notifications, AnObjectTheDatastoreDidNotGiveIsReadAgainOnceItAnswers) {
  const TaskBase task = Level1Created("away-1");
  // Written and kept on disk, so that the store comes back with it.
  ASSERT_TRUE(ds_.Save("level1", "away-1", L1("away-1", "written before it went").get(), nullptr).ok());
  ASSERT_TRUE(Raw(objects_).Do({"SAVE"}).ok());
  kuv::testing::LogCapture logs;
  objects_->Stop();
  std::atomic<bool> done{false};
  std::jthread reader([&] { infra_->Callback("q", task, [&] { done = true; }); });
  ASSERT_TRUE(kuv::testing::WaitFor([&] {
    return logs.Contains(google::GLOG_WARNING,
                         "notification of level1 away-1 not read, the datastore does not answer: reading again in");
  }));
  EXPECT_FALSE(done);
  std::string err;
  ASSERT_TRUE(objects_->Restart(&err)) << err;
  LoadScripts();
  auto n = inbox_->Take(30s);
  ASSERT_TRUE(n.has_value()) << "the notification was dropped with its failed read";
  EXPECT_EQ(n->uuid, "away-1");
  ASSERT_NE(n->config, nullptr);
  EXPECT_EQ(static_cast<Level1&>(*n->config).data(), "written before it went");
  reader.join();
  EXPECT_TRUE(done);
}

// The delete of a table whose deletes are read at delivery (the
// notification writer's): handed over only when the datastore lacks the
// object. An object it holds (made again under its uuid) is handed over as
// what it holds, a create; one that holds none of the parts the delete
// names is handed over as nothing. The rule is one-sided: a create of an
// object the datastore lacks is still no delete. A table whose deletes are
// not read hands them over as they come.
TEST_F(Notifications, ADeleteOfAnObjectTheDatastoreHoldsIsHandedOverAsTheObject) {
  infra_->ReadObjectsOfDeletes([](const std::string& table) { return table == "level1"; });
  absl::Cleanup plain = [] { infra_->ReadObjectsOfDeletes(nullptr); };
  const auto deleted = [](const std::string& uuid, bool config, bool runtime) {
    TaskBase task = Level1Created(uuid);
    TaskDbNotificationBase* db = task.mutable_db_notification();
    db->set_method(2);
    if (!config) db->clear_pb_name();
    if (runtime) db->set_pb_runtime_name("Level1Runtime");
    return task;
  };
  struct Case {
    const char* name;
    std::string uuid;
    bool config_stored, runtime_stored;  // what the datastore holds
    bool config_named, runtime_named;    // what the delete names
    const char* want;                    // the notification's type, "" for none
  };
  const Case cases[] = {
      {"gone", "del-gone", false, false, true, false, "DELETE"},
      {"made again", "del-again", true, false, true, false, "CREATE"},
      {"made again, both halves", "del-both", true, true, true, true, "CREATE"},
      {"made again, runtime only", "del-rt", false, true, false, true, "CREATE"},
      {"holding none of the parts named", "del-other-half", false, true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config_stored || c.runtime_stored) {
      ASSERT_TRUE(ds_.Save("level1", c.uuid, c.config_stored ? L1(c.uuid, "again").get() : nullptr,
                           c.runtime_stored ? L1R(c.uuid, "again-rt").get() : nullptr)
                      .ok());
    }
    kuv::testing::LogCapture logs;
    auto n = infra_->MakeNotification(deleted(c.uuid, c.config_named, c.runtime_named));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(absl::IsAlreadyExists(n.status())) << n.status();
      EXPECT_EQ(n.status().message(), "delete of level1 " + c.uuid +
                                          " not handed over: the datastore holds the object (version 1) without the "
                                          "parts the delete names");
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(n->type, c.want);
    EXPECT_EQ(n->uuid, c.uuid);
    if (n->type == "DELETE") {
      EXPECT_EQ(n->config, nullptr);
      EXPECT_EQ(n->runtime, nullptr);
      continue;
    }
    EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "delete of level1 " + c.uuid +
                                                     " handed over as the object the datastore holds (version 1): it "
                                                     "was made again under its uuid"));
    EXPECT_EQ(n->version, 1);
    EXPECT_EQ(n->config != nullptr, c.config_named && c.config_stored);
    EXPECT_EQ(n->runtime != nullptr, c.runtime_named && c.runtime_stored);
    if (n->config != nullptr) EXPECT_EQ(static_cast<Level1&>(*n->config).data(), "again");
    if (n->runtime != nullptr) EXPECT_EQ(static_cast<Level1Runtime&>(*n->runtime).data(), "again-rt");
    EXPECT_EQ(n->is_runtime, n->config == nullptr);
    // The create that announced the object comes after its delete: that
    // version was handed over already.
    TaskBase create = Level1Created(c.uuid);
    create.mutable_db_notification()->set_method(0);
    if (!c.config_named) create.mutable_db_notification()->clear_pb_name();
    if (c.runtime_named) create.mutable_db_notification()->set_pb_runtime_name("Level1Runtime");
    EXPECT_TRUE(absl::IsAlreadyExists(infra_->MakeNotification(create).status()));
  }
  // One-sided: a create of an object the datastore lacks (a store being
  // refilled) is handed over as nothing, never as a delete.
  auto missing = infra_->MakeNotification(Level1Created("del-never-stored"));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(absl::IsUnavailable(missing.status()));
  // Not read for another table.
  TaskBase other = deleted("del-x", true, false);
  other.mutable_db_notification()->set_pb_name("XRuntime");
  auto plain_delete = infra_->MakeNotification(other);
  ASSERT_TRUE(plain_delete.ok()) << plain_delete.status();
  EXPECT_EQ(plain_delete->type, "DELETE");
}

// A read of the datastore that fails with the store's state, not the
// object's (the store away, or busy running another client's script, so
// that it answers every other command with an error): the change is
// neither handed over nor dropped, and is read again until the store
// answers; a delete of an object it holds then goes as the object, a
// create as what it holds. An object whose key holds another kind of value
// is its own fault: that change is dropped at once.
TEST_F(Notifications, AReadThatFailsWithTheStoresStateKeepsTheChange) {
  infra_->ReadObjectsOfDeletes([](const std::string& table) { return table == "level1"; });
  absl::Cleanup plain = [] { infra_->ReadObjectsOfDeletes(nullptr); };
  struct Case {
    const char* name;
    bool delete_task;
    bool away;  // else busy
  };
  const Case cases[] = {
      {"a create, the store busy", false, false},
      {"a delete, the store busy", true, false},
      {"a delete, the store away", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "kept-" + std::to_string(round++);
    TaskBase task = Level1Created(uuid);
    if (c.delete_task) task.mutable_db_notification()->set_method(2);
    ASSERT_TRUE(ds_.Save("level1", uuid, L1(uuid, "held").get(), nullptr).ok());
    ASSERT_TRUE(Raw(objects_).Do({"SAVE"}).ok());
    kuv::testing::LogCapture logs;
    std::jthread busy;
    if (c.away) {
      objects_->Stop();
    } else {
      ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "busy-reply-threshold", "50"}).ok());
      busy = std::jthread([&] { Raw(objects_).Do({"EVAL", "while true do end", "0"}).IgnoreError(); });
      ASSERT_TRUE(kuv::testing::WaitFor([&] {
        auto r = Raw(objects_).Do({"PING"});
        return !r.ok() && absl::StartsWith(r.status().message(), "BUSY");
      }));
    }
    std::atomic<bool> done{false};
    std::jthread reader([&] { infra_->Callback("q", task, [&] { done = true; }); });
    ASSERT_TRUE(kuv::testing::WaitFor([&] {
      return logs.Contains(google::GLOG_WARNING, "notification of level1 " + uuid + " not read") &&
             logs.Contains(google::GLOG_WARNING, "reading again in");
    }));
    EXPECT_FALSE(done);
    EXPECT_FALSE(inbox_->Take(100ms).has_value());
    if (c.away) {
      std::string err;
      ASSERT_TRUE(objects_->Restart(&err)) << err;
      LoadScripts();
    } else {
      ASSERT_TRUE(Raw(objects_).Do({"SCRIPT", "KILL"}).ok());
      busy.join();
      ASSERT_TRUE(Raw(objects_).Do({"CONFIG", "SET", "busy-reply-threshold", "5000"}).ok());
    }
    auto n = inbox_->Take(30s);
    ASSERT_TRUE(n.has_value()) << "the change was dropped with its failed read";
    EXPECT_EQ(n->uuid, uuid);
    EXPECT_EQ(n->type, c.delete_task ? "CREATE" : "UPDATE");
    ASSERT_NE(n->config, nullptr);
    EXPECT_EQ(static_cast<Level1&>(*n->config).data(), "held");
    reader.join();
    EXPECT_TRUE(done);
  }
  // The object's own key of another kind: dropped, not read again.
  ASSERT_TRUE(Raw(objects_).Do({"SET", "dsobj:level1:kept-wrongtype", "not a hash"}).ok());
  for (const int method : {1, 2}) {
    SCOPED_TRACE(method);
    bool done = false;
    kuv::testing::LogCapture logs;
    TaskBase task = Level1Created("kept-wrongtype");
    task.mutable_db_notification()->set_method(method);
    infra_->Callback("q", task, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(logs.Contains(google::GLOG_WARNING, "reading again in"));
  }
  EXPECT_FALSE(inbox_->Take(100ms).has_value());
}

// A change of one half announced while a task of the other half waits
// unread on a watcher's queue: the script adds a task that names both, and
// later changes of either half add nothing while it waits. Creations and
// deletions are always announced.
TEST_F(Notifications, AnAnnouncementOfTheOtherHalfNamesBothHalves) {
  // A table only this test's queue watches, which no loop serves.
  const std::string queue = "notify-test-unserved-halves";
  ASSERT_TRUE(ds_.SetWatch(queue, "halves").ok());
  struct Unwatch {
    Datastore& ds;
    std::string queue;
    ~Unwatch() { ds.ClearWatch(queue, "halves").IgnoreError(); }
  } unwatch{ds_, queue};
  // The names each waiting task announces, in queue order.
  auto waiting = [&] {
    std::vector<std::string> out;
    auto r = Raw(script_store_).Do({"LRANGE", "q:" + queue, "0", "-1"});
    if (!r.ok()) return out;
    for (size_t i = 2; i < r->elements.size(); i += 3) {
      const std::string& payload = r->elements[i].str;
      auto field = [&](const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const size_t at = payload.find(key);
        if (at == std::string::npos) return std::string();
        return payload.substr(at + key.size(), payload.find('"', at + key.size()) - at - key.size());
      };
      out.push_back(field("pb_name") + "/" + field("pb_runtime_name"));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> announced;  // (pb_name, pb_runtime_name), updates
    std::vector<std::string> tasks;
  };
  const std::vector<Case> cases = {
      {"configuration, then runtime", {{"Halves", ""}, {"", "HalvesRuntime"}}, {"Halves/", "Halves/HalvesRuntime"}},
      {"runtime, then configuration", {{"", "HalvesRuntime"}, {"Halves", ""}}, {"/HalvesRuntime", "Halves/HalvesRuntime"}},
      {"the same half again", {{"Halves", ""}, {"Halves", ""}}, {"Halves/"}},
      {"either half once both are named",
       {{"Halves", ""}, {"", "HalvesRuntime"}, {"Halves", ""}, {"", "HalvesRuntime"}, {"Halves", "HalvesRuntime"}},
       {"Halves/", "Halves/HalvesRuntime"}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "halves-" + std::to_string(++serial);
    ASSERT_TRUE(Raw(script_store_).Do({"DEL", "q:" + queue}).ok());
    for (const auto& [pb, rt] : c.announced) ASSERT_TRUE(ds_.DbNotify(pb, rt, uuid, false, false, false).ok());
    EXPECT_EQ(waiting(), c.tasks);
    // Once the watcher has read the object, a change is announced again.
    ASSERT_TRUE(ds_.ClearNotifyPending("halves", uuid, queue).ok());
    ASSERT_TRUE(ds_.DbNotify("Halves", "", uuid, false, false, false).ok());
    EXPECT_EQ(waiting().size(), c.tasks.size() + 1);
    // A creation and a deletion are announced while an update waits.
    ASSERT_TRUE(ds_.DbNotify("Halves", "", uuid, false, false, true).ok());
    ASSERT_TRUE(ds_.DbNotify("Halves", "", uuid, true, false, false).ok());
    EXPECT_EQ(waiting().size(), c.tasks.size() + 3);
  }
  // A mark of the older form ("1") covers nothing: the change is announced.
  ASSERT_TRUE(Raw(script_store_).Do({"DEL", "q:" + queue}).ok());
  ASSERT_TRUE(Raw(script_store_).Do({"HSET", "dspending:" + queue, "halves:halves-old", "1"}).ok());
  ASSERT_TRUE(ds_.DbNotify("", "HalvesRuntime", "halves-old", false, false, false).ok());
  EXPECT_EQ(waiting(), (std::vector<std::string>{"/HalvesRuntime"}));
}

// Two tasks of one object, one naming its configuration and one its
// runtime, read after both halves changed (both read the same version): each
// hands over its own half; a half handed over at that version is not handed
// again. Either order.
TEST_F(Notifications, EachHalfIsHandedOverOnceAtEachVersion) {
  auto task = [](const std::string& uuid, bool config, bool runtime) {
    TaskBase t;
    t.set_type(TASK_TYPE_DB_NOTIFICATION);
    TaskDbNotificationBase* db = t.mutable_db_notification();
    db->set_method(1);
    db->set_uuid(uuid);
    if (config) db->set_pb_name("Level1");
    if (runtime) db->set_pb_runtime_name("Level1Runtime");
    return t;
  };
  for (bool runtime_first : {false, true}) {
    SCOPED_TRACE(runtime_first ? "runtime task first" : "configuration task first");
    const std::string uuid = runtime_first ? "halves-rf" : "halves-cf";
    ASSERT_TRUE(ds_.Save("level1", uuid, L1(uuid, "c0").get(), L1R(uuid, "r0").get()).ok());
    auto both = infra_->MakeNotification(task(uuid, true, true));
    ASSERT_TRUE(both.ok()) << both.status();
    ASSERT_TRUE(ds_.Save("level1", uuid, L1(uuid, "c1").get(), nullptr).ok());
    ASSERT_TRUE(ds_.Save("level1", uuid, nullptr, L1R(uuid, "r1").get()).ok());

    auto first = infra_->MakeNotification(task(uuid, !runtime_first, runtime_first));
    ASSERT_TRUE(first.ok()) << first.status();
    auto second = infra_->MakeNotification(task(uuid, runtime_first, !runtime_first));
    ASSERT_TRUE(second.ok()) << "the other half was taken for handed over: " << second.status();
    const Notification& config = runtime_first ? *second : *first;
    const Notification& runtime = runtime_first ? *first : *second;
    ASSERT_NE(config.config, nullptr);
    EXPECT_EQ(static_cast<Level1&>(*config.config).data(), "c1");
    EXPECT_EQ(config.runtime, nullptr);
    ASSERT_NE(runtime.runtime, nullptr);
    EXPECT_EQ(static_cast<Level1Runtime&>(*runtime.runtime).data(), "r1");
    EXPECT_EQ(runtime.config, nullptr);
    EXPECT_TRUE(runtime.is_runtime);
    EXPECT_EQ(config.version, 3);
    EXPECT_EQ(runtime.version, 3);

    // A task naming both, read again at that version: nothing new.
    kuv::testing::LogCapture logs;
    auto again = infra_->MakeNotification(task(uuid, true, true));
    EXPECT_TRUE(absl::IsAlreadyExists(again.status())) << again.status();
    EXPECT_FALSE(logs.Contains(google::GLOG_ERROR, "Both pb and pb_runtime are nil"));
  }
}

TEST_F(Notifications, SurviveQueueRecreation) {
  const std::string queue = "notify-kuv-worker:level1-watcher-node";
  // A notification lost with its queue must not hold later ones back.
  infra_->Unregister({"level1"});
  EXPECT_EQ(infra_->QueueOf("level1"), "");
  Raw(script_store_).Do({"HSET", "dspending:" + queue, "level1:r1", "1"}).IgnoreError();
  infra_->Register({"level1"});
  auto pair = kuv::infra::GetDatastoreObject(*common_, "r1", L1("r1", "c"), nullptr);
  ASSERT_TRUE(pair.pair->Save().ok());
  auto n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->uuid, "r1");

  // Tasks waiting when the queue is created again are still delivered.
  ASSERT_TRUE(tq_->CreateQueue(queue, "default-mod", true).ok());
  auto upd = kuv::infra::GetDatastoreObject(*common_, "r1", L1("r1", ""), nullptr);
  static_cast<Level1*>(upd.pair->config())->set_data("c3");
  ASSERT_TRUE(upd.pair->Save().ok());
  n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "UPDATE");
}

// Last of the suite: it stops the suite's task queue. A stop while the
// store is away ends the wait at once and leaves the task unacknowledged,
// for the stop to put back on its queue.
TEST_F(Notifications, AStopEndsTheWaitForTheStoreWithoutAcknowledging) {
  const TaskBase task = Level1Created("away-2");
  kuv::testing::LogCapture logs;
  objects_->Stop();
  std::atomic<bool> done{false}, returned{false};
  std::jthread reader([&] {
    infra_->Callback("q", task, [&] { done = true; });
    returned = true;
  });
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] { return logs.Contains(google::GLOG_WARNING, "notification of level1 away-2 not read"); }));
  tq_->StopServing(std::chrono::steady_clock::now());
  // Well before the store could answer again: it stays away.
  EXPECT_TRUE(kuv::testing::WaitFor([&] { return returned.load(); }, 5s));
  EXPECT_FALSE(done);
}

}  // namespace
