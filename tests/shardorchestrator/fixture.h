// The shard orchestrator's test stack: the datastore's three redis stores
// and a task-queue shard, all loaded with the project's scripts; a task
// queue that calls and serves in this process; the recording stand-in
// serving "SeResMgrService" on "se_res_mgr" and
// "NetworkSecurityPolicyService" on "networksecuritypolicy".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/datastore.h"
#include "infra/redis_client.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "shard.pb.h"
#include "tests/support/servers.h"
#include "tests/support/service_standin.h"
#include "tests/support/taskqueue_stack.h"

namespace kuv::shard_test {

// The queue that watches the "shard" table in these tests.
inline constexpr char kWatchQueue[] = "shard-watch";

class Stack : public ::testing::Test {
 protected:
  // The stack is made once per process and lives until it exits (the
  // servers go with it): the task queue's loops start once per process.
  static void SetUpTestSuite() {
    if (tq_ != nullptr) return;
    ASSERT_NO_FATAL_FAILURE(testing::StartScriptedRedis(&script_store_, {&objects_, &locks_, &shard_}));
    std::shared_ptr<const infra::DatastoreCommon> common;
    ASSERT_NO_FATAL_FAILURE(
        testing::MakeDatastoreCommon(objects_->port(), locks_->port(), script_store_->port(), &common));
    ds_ = new infra::Datastore(common);

    testing::RemoveAtExit(log_path());
    standin_ = new testing::RecordingServices(log_path());
    ASSERT_TRUE(standin_->Serve("SeResMgrService", {"se_res_mgr"}).ok());
    ASSERT_TRUE(standin_->Serve("NetworkSecurityPolicyService", {"networksecuritypolicy"}).ok());
    // Not the worker's module: its loops pop their own groups.
    ASSERT_NO_FATAL_FAILURE(testing::StartProcessTaskqueue({.node_uuid = "shard-test-node",
                                                            .module_uuid = "standin",
                                                            .script_store_port = script_store_->port(),
                                                            .shard_port = shard_->port()},
                                                           &tq_));
    tq_->Run();
  }
  void SetUp() override {
    ASSERT_TRUE(Raw(objects_).Do({"FLUSHDB"}).ok());
    ASSERT_TRUE(Raw(locks_).Do({"FLUSHDB"}).ok());
    ASSERT_TRUE(Raw(script_store_).Do({"DEL", std::string("q:") + kWatchQueue, std::string("dspending:") + kWatchQueue}).ok());
    ASSERT_TRUE(Raw(script_store_).Do({"SADD", "dswatch:shard", kWatchQueue}).ok());
    standin_->Clear();
  }

  static std::string log_path() {
    return ::testing::TempDir() + "/shard-standin-" + std::to_string(::getpid()) + ".jsonl";
  }

  static infra::RedisClient& Raw(testing::RedisServer* s) {
    static auto* clients = new std::map<int, std::unique_ptr<infra::RedisClient>>();
    auto& c = (*clients)[s->port()];
    if (!c) c = std::make_unique<infra::RedisClient>(s->host(), s->port());
    return *c;
  }

  // The stored record and its version; nullopt when there is none.
  static std::optional<std::pair<::Shard, int64_t>> Stored(const std::string& uuid) {
    ::Shard shard;
    auto v = ds_->Get("shard", uuid, &shard, nullptr);
    if (!v.ok()) return std::nullopt;
    return std::make_pair(shard, *v);
  }

  // The pushes the stand-in got, in order.
  static std::vector<RPCRequest> Pushes() {
    std::vector<RPCRequest> out;
    for (const auto& r : standin_->Records("SeResMgrService", "Update")) {
      RPCRequest req;
      EXPECT_TRUE(r.As(&req));
      out.push_back(req);
    }
    return out;
  }

  // The payloads of the announcements waiting on the watch queue.
  static std::vector<std::string> Announcements() {
    std::vector<std::string> out;
    auto r = Raw(script_store_).Do({"LRANGE", std::string("q:") + kWatchQueue, "0", "-1"});
    if (!r.ok()) return out;
    for (size_t i = 2; i < r->elements.size(); i += 3) out.push_back(r->elements[i].str);
    return out;
  }

  // The same record, the type description a stored one carries aside.
  static bool SameShard(::Shard a, ::Shard b) {
    a.DiscardUnknownFields();
    b.DiscardUnknownFields();
    return a.SerializeAsString() == b.SerializeAsString();
  }

  static std::vector<std::string> Resources(const ::Shard& s) {
    std::vector<std::string> out;
    for (const auto& h : s.hashes()) {
      if (std::find(out.begin(), out.end(), h.resource_id()) == out.end()) out.push_back(h.resource_id());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline testing::RedisServer* objects_ = nullptr;
  static inline testing::RedisServer* locks_ = nullptr;
  static inline testing::RedisServer* script_store_ = nullptr;
  static inline testing::RedisServer* shard_ = nullptr;
  static inline infra::Datastore* ds_ = nullptr;
  static inline infra::Taskqueue* tq_ = nullptr;
  static inline testing::RecordingServices* standin_ = nullptr;
};

}  // namespace kuv::shard_test
