// Identifiers that come from outside (method names, task uuids, queue and
// table names, SE uuids, the worker's own uuid) reach the log escaped: none
// can end a line and forge the next, or hide in a terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/segrpcauthserver/segrpcauthserver.h"
#include "controller/test/test_service.h"
#include "infra/datastore.h"
#include "infra/notification_infra.h"
#include "infra/se_token.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_grpc_auth_rpc.pb.h"
#include "taskqueue.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"
#include "tests/support/test_paths.h"

namespace {

using kuv::infra::Taskqueue;
using kuv::testing::LogCapture;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

struct Identifier {
  const char* name;
  std::string raw;
  std::string logged;  // as the log line must show it
  bool fits_argv = true;  // a command-line argument cannot hold a 0x00 byte
};

// Small letters only: table names are folded to them before they are logged.
const std::vector<Identifier>& Identifiers() {
  static const auto* ids = new std::vector<Identifier>{
      {"newline with a forged glog line", "x\ne1219 09:00:00.000000 1 forged.cc:1] forged",
       "x\\ne1219 09:00:00.000000 1 forged.cc:1] forged"},
      {"carriage return", "x\rforged", "x\\rforged"},
      {"terminal escape", "x\x1b[2kforged", "x\\x1b[2kforged"},
      {"0x00 byte", std::string("x\0-forged", 9), "x\\x00-forged", false},
      {"invalid utf-8", "x\xff\xfe-forged", "x\\xff\\xfe-forged"},
      {"quote and backslash", "x\"\\forged", "x\\\"\\\\forged"},
  };
  return *ids;
}

// Whether some captured line shows `logged` and none holds `raw`.
void ExpectEscaped(const LogCapture& log, const std::string& prefix, const Identifier& id) {
  bool shown = false;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text.find(id.raw), std::string::npos) << "raw in: " << line.text;
    shown = shown || line.text.find(prefix + id.logged) != std::string::npos;
  }
  EXPECT_TRUE(shown) << "no line with: " << prefix + id.logged;
}

// The test role's service on a task queue over one shard and a script
// store, and a caller.
class OutsideIdentifiers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    kuv::controller::test::TestServiceInitialize();
    static auto* discovery = new kuv::testing::FixedDiscovery({std::to_string(shard_->port())});
    server_ = kuv::testing::MakeTaskqueue({.node_uuid = "server-node", .module_uuid = "test", .pool_size = 8,
                                           .script_store_port = store_->port(), .loop_poll = 200ms},
                                          *discovery)
                  .release();
    kuv::rpc::RegisterClient(server_);
    server_->Run();
    client_ = kuv::testing::MakeTaskqueue({.node_uuid = "client-node", .module_uuid = "client", .pool_size = 8,
                                           .script_store_port = store_->port()},
                                          *discovery)
                  .release();
  }

  // Puts a request on the queue and returns without waiting for a reply.
  static void Enqueue(const std::string& queue, const std::string& uuid, const std::string& method) {
    auto t = std::make_unique<TaskBase>();
    t->set_uuid(uuid);
    t->set_sender_node_uuid("client-node");
    t->set_type(TASK_TYPE_REQUEST);
    t->mutable_request()->set_method(0);
    t->mutable_request()->set_method_name(method);
    t->mutable_request()->set_callback_queue("rsp-log-safe");
    kuv::infra::ClientSideTaskHandler h(client_, std::move(t), queue, false, 5);
    ASSERT_TRUE(h.EnqueueTask().ok());
  }

  // The group suffix the test role's queue is served under.
  static std::string TestGroupSuffix() {
    for (const auto& [group, entries] : kuv::rpc::QueueGroups()) {
      if (entries.count("test_rpc") > 0) return group + "-test";
    }
    ADD_FAILURE() << "test_rpc is in no queue group";
    return "";
  }

  static inline RedisServer* shard_ = nullptr;
  static inline RedisServer* store_ = nullptr;
  static inline Taskqueue* server_ = nullptr;
  static inline Taskqueue* client_ = nullptr;
};

TEST_F(OutsideIdentifiers, MethodNamesOfRequests) {
  int n = 0;
  for (const Identifier& id : Identifiers()) {
    SCOPED_TRACE(id.name);
    LogCapture log;
    // A task of its own each: the last one's uuid may still be held on the
    // queue while its failure is being answered, and the queue refuses a
    // second task of that uuid.
    Enqueue("test_rpc", "log-safe-method-" + std::to_string(++n), "/TestRpcService/" + id.raw);
    ASSERT_TRUE(kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_INFO, "Handler not found for Method"); }));
    ExpectEscaped(log, "[ERROR] Handler not found for Method /TestRpcService/", id);
  }
}

TEST_F(OutsideIdentifiers, TaskUuidsAndQueueNamesOfTasksNobodyServes) {
  const std::string suffix = TestGroupSuffix();
  for (const Identifier& id : Identifiers()) {
    SCOPED_TRACE(id.name);
    const std::string queue = "unserved" + id.raw;
    ASSERT_TRUE(server_->CreateQueue(queue, suffix, false).ok());
    LogCapture log;
    Enqueue(queue, id.raw, "/TestRpcService/Ping");
    ASSERT_TRUE(
        kuv::testing::WaitFor([&] { return log.Contains(google::GLOG_ERROR, "Could not find listener service"); }));
    ExpectEscaped(log, "[ERROR]: Could not find listener service for task ", id);
    ExpectEscaped(log, " on Queue unserved", id);
    server_->DeleteQueue(queue);
  }
}

TEST_F(OutsideIdentifiers, TableNamesOfNotifications) {
  std::shared_ptr<const kuv::infra::DatastoreCommon> common;
  ASSERT_NO_FATAL_FAILURE(kuv::testing::MakeDatastoreCommon(store_->port(), store_->port(), store_->port(), &common));
  kuv::infra::Datastore ds(common);
  static auto* notif = new kuv::infra::NotificationInfra(server_, &ds);
  for (const Identifier& id : Identifiers()) {
    SCOPED_TRACE(id.name);
    TaskBase task;
    task.set_uuid("log-safe-notification");
    task.set_type(TASK_TYPE_NOTIFICATION);
    auto* db = task.mutable_db_notification();
    db->set_pb_name(id.raw);
    db->set_uuid("some-uuid");
    db->set_method(1);
    db->set_ver(1);
    LogCapture log;
    EXPECT_FALSE(notif->MakeNotification(task).ok());
    ExpectEscaped(log, "received bad table ", id);
  }
}

TEST_F(OutsideIdentifiers, SeUuidsOfTokenRequests) {
  kuv::testing::RsaKeyPair key;
  auto sign_key = kuv::infra::ParseRsaPrivateKeyPem(key.PrivatePem());
  ASSERT_TRUE(sign_key.ok()) << sign_key.status();
  kuv::controller::segrpcauthserver::SeGrpcAuthServer auth(std::move(*sign_key), {});
  for (const Identifier& id : Identifiers()) {
    SCOPED_TRACE(id.name);
    AuthenticateRequest req;
    req.set_se_uuid(id.raw);
    AuthenticateResponse rsp;
    LogCapture log;
    EXPECT_FALSE(auth.Authenticate(nullptr, &req, &rsp).ok());
    ExpectEscaped(log, "refused an SE uuid of unexpected form [", id);
  }
}

TEST_F(OutsideIdentifiers, TheWorkerUuidAndRoleOfTheCommandLine) {
  // No store answers: the worker ends after it logged its uuid.
  const std::string no_state = "KUV_PORT_CLUSTER_STATE_REDIS=" + std::to_string(kuv::testing::FreeLoopbackPort());
  const std::string root = "KUV_ROOT=" + ::testing::TempDir() + "/outside-ids";
  for (const Identifier& id : Identifiers()) {
    if (!id.fits_argv) continue;
    SCOPED_TRACE(id.name);
    const auto run = kuv::testing::RunProcess(
        {"/usr/bin/env", no_state, root, KUV_WORKER_BIN, "--logtostderr", "--worker_uuid=" + id.raw, "--worker_type=test"},
        60s);
    EXPECT_EQ(run.output.find(id.raw), std::string::npos) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("Starting controller process worker uuid:" + id.logged)) << run.output;
    // A role that is none is named in the one line the process ends with.
    const auto role = kuv::testing::RunProcess(
        {KUV_WORKER_BIN, "--logtostderr", "--worker_uuid=w-1", "--worker_type=" + id.raw}, 60s);
    EXPECT_EQ(role.exit_code, 2);
    if (!id.raw.empty()) {
      EXPECT_EQ(role.output.find(id.raw), std::string::npos) << role.output;
      EXPECT_THAT(role.output, ::testing::HasSubstr("\"" + id.logged + "\" is not one of")) << role.output;
    }
  }
}

}  // namespace
