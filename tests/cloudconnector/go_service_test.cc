// The task-queue binding of CloudConnectorGoService against a real redis
// loaded with the project's queue scripts: a serving task queue with a
// recording implementation and a calling one in this process.

#include "controller/cloudconnector/go_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>

#include "cloud_connector_go_rpc.pb.h"
#include "infra/envelope.h"
#include "infra/taskqueue.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/in_flight.h"
#include "utils/uuid.h"

namespace {

using kuv::testing::FixedDiscovery;

using google::protobuf::Message;
using kuv::controller::cloudconnector::CloudConnectorGoServiceServer;
using kuv::infra::Taskqueue;
using kuv::testing::RedisServer;
using namespace std::chrono_literals;

// The service name serves both as the registration key for the implementation and as the first
// part of the path given to Invoke. The two queue names must match the queues the schema declares
// for that service, which GoServiceTable checks; in-flight counts are summed over both.
constexpr char kService[] = "CloudConnectorGoService";
constexpr char kMainQueue[] = "cloud_connector_go";
constexpr char kReadQueue[] = "cloud_connector_go_read";

// What one operation saw.
struct Seen {
  std::string method;
  // Counted with ListFields, so a field left at its default is not included.
  size_t known_fields = 0;  // fields of the parsed request that are set
  // Holds the field's declared default when the caller set nothing, and is empty when the request
  // type has no cc_id field.
  std::string cc_id;        // its cloud id as read
  long long inflight = 0;  // tasks of the service still held when it ran
};

// Answers every method with a reply that names the method, or fails on
// demand; records what it saw.
class Recorder : public CloudConnectorGoServiceServer {
 public:
// Expands to one override per entry of the method list. The stringised method name goes to Serve,
// so each reply can be traced to the operation that made it, and `override` makes an entry that
// does not match the server interface fail to compile.
#define KUV_TEST_OP(method, request, reply)                                                \
  absl::StatusOr<std::unique_ptr<::reply>> method(const kuv::rpc::CallContext&,            \
                                                  const ::request& req) override {         \
    return Serve<::reply>(#method, req);                                                   \
  }
  KUV_CLOUD_CONNECTOR_GO_METHODS(KUV_TEST_OP)
#undef KUV_TEST_OP

  std::function<long long()> inflight;
  // Atomic because the test sets it while the server's handlers read it. It stays set until
  // changed, so SetUp puts it back to false for the next test.
  std::atomic<bool> fail{false};

  // Gives a copy taken under the lock, so a test can look through it while handlers may still be
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Records the call before looking at `fail`, so an operation told to fail still counts as one
  // that ran. The `inflight` callback runs with mu_ held; it must not call seen() or Clear(),
  // since the mutex is not recursive.
  template <class Reply>
  absl::StatusOr<std::unique_ptr<Reply>> Serve(const char* method, const Message& req) {
    {
      std::lock_guard lock(mu_);
      std::vector<const google::protobuf::FieldDescriptor*> set;
      req.GetReflection()->ListFields(req, &set);
      // Request types differ, so the field is looked up by name and may be null. GetString
      // requires it to be a singular string field.
      const auto* cc_id = req.GetDescriptor()->FindFieldByName("cc_id");
      seen_.push_back({method, set.size(),
                       cc_id != nullptr ? req.GetReflection()->GetString(req, cc_id) : "",
                       inflight ? inflight() : 0});
    }
    if (fail) return absl::InternalError("cloud unreachable");
    auto reply = std::make_unique<Reply>();
    const auto* d = reply->GetDescriptor();
    const auto* r = reply->GetReflection();
    // The reply types differ too: each field is filled only where the type declares it. The method
    // name in ret_string is what the tests compare.
    if (const auto* f = d->FindFieldByName("ret_status")) {
      r->SetEnumValue(reply.get(), f, 0);  // SYSERR_SUCCESS
    }
    if (const auto* f = d->FindFieldByName("ret_string")) r->SetString(reply.get(), f, method);
    return reply;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

// One pair of redis servers, one serving queue and one calling queue are shared by the tests of
// the suite. Only the recorder is reset between tests, so a test must leave no task held in the
// queues.
class GoService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    impl_ = std::make_shared<Recorder>();
    // Registered before the server runs, so that the implementation is in place when the first
    // task is taken.
    kuv::controller::cloudconnector::RegisterCloudConnectorGoServiceServer(kService, impl_);
    server_ = MakeQueue("server-node").release();
    kuv::rpc::RegisterClient(server_);
    server_->Run();
    client_ = MakeQueue("client-node").release();
    // Sums the held tasks of both queues, so a test need not know which one its method used. A
    // query that fails adds nothing to the sum.
    impl_->inflight = [] {
      long long n = 0;
      for (const char* q : {kMainQueue, kReadQueue}) {
        auto r = kuv::testing::InFlight(*server_->ShardOf(q).client, q);
        if (r.ok()) n += r->integer;
      }
      return n;
    };
  }
  static void TearDownTestSuite() {
    // The queues go before the redis servers they talk to.
    delete client_;
    delete server_;
    delete store_;
    delete shard_;
    impl_.reset();
  }
  void SetUp() override {
    impl_->Clear();
    impl_->fail = false;
  }

  static std::unique_ptr<Taskqueue> MakeQueue(const std::string& node) {
    // Made on the first call from the shard's port, so the shard must be running by then. Both
    // queues share it, and it is never deleted, so it outlives them.
    static FixedDiscovery* discovery = new FixedDiscovery(shard_->port());
    return kuv::testing::MakeTaskqueue(
        {.node_uuid = node, .module_uuid = "cloudconnectorgo", .pool_size = 16, .script_store_port = store_->port(),
         .loop_poll = 1s},
        *discovery);
  }

  // Sends one request task of `method` to `queue` as a caller would, with a
  // short wait; gives the reply's payload, or the wait's error.
  static absl::StatusOr<std::string> RawCall(const std::string& queue, const std::string& method,
                                             const std::string& payload, int timeout_secs = 2) {
    // The transaction id and the response queue belong together: both go into the request so that
    // the reply can find its way back to this wait.
    auto [txn, response_queue] = client_->GetResponseQueueName();
    auto task = std::make_unique<TaskBase>();
    task->set_uuid(kuv::utils::Uuid4());
    task->set_sender_node_uuid("client-node");
    task->set_type(TASK_TYPE_REQUEST);
    TaskRequestBase* req = task->mutable_request();
    // The number is 0 whatever the method, so only the name set next tells the server which
    // operation is meant.
    req->set_method(0);
    req->set_method_name(method);
    req->set_request_data(payload);
    req->set_transaction_uuid(txn);
    req->set_callback_queue(response_queue);
    kuv::infra::ClientSideTaskHandler handler(client_, std::move(task), queue, false, timeout_secs);
    if (absl::Status st = handler.EnqueueTask(); !st.ok()) return st;
    auto answer = handler.WaitForResponse();
    if (!answer.ok()) return answer.status();
    return (*answer)->response().response_data();
  }

  // A failed serialisation is noted as a test failure and gives an empty string. ASSERT cannot be
  // used here, as it returns without a value.
  static std::string Envelope(const Message& m) {
    auto e = kuv::infra::ProtobufSerialize(&m);
    EXPECT_TRUE(e.ok()) << e.status();
    return e.ok() ? *e : std::string();
  }

  static long long Inflight() { return impl_->inflight(); }

  static inline RedisServer* shard_ = nullptr;
  static inline RedisServer* store_ = nullptr;
  static inline Taskqueue* server_ = nullptr;
  static inline Taskqueue* client_ = nullptr;
  static inline std::shared_ptr<Recorder> impl_;
};

TEST(GoServiceTable, FollowsTheServiceDeclarationAndItsQueues) {
  const auto* svc = CloudConnectorGoService::descriptor();
  const auto names = kuv::controller::cloudconnector::CloudConnectorGoMethodNames();
  // Fatal on a mismatch, since the loop below indexes names by the descriptor's count. The order
  // must agree as well, not just the set of names.
  ASSERT_EQ(static_cast<int>(names.size()), svc->method_count());
  for (int i = 0; i < svc->method_count(); ++i) {
    EXPECT_EQ(names[i], svc->method(i)->name()) << i;
  }
  EXPECT_THAT(kuv::schema::GetQueues(kService),
              ::testing::UnorderedElementsAre(kMainQueue, kReadQueue));
}

TEST_F(GoService, SynchronousMethodRepliesThenDrops) {
  cc_attach_ip_req req;
  req.set_mac_addr("00:11:22:33:44:55");
  req.set_se_vm_uuid("vm-1");
  cc_rsp rsp;
  ASSERT_TRUE(client_->Invoke({}, "/CloudConnectorGoService/cc_attach_ip", req, &rsp).ok());
  EXPECT_EQ(rsp.ret_string(), "cc_attach_ip");
  const auto seen = impl_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // Still held while its handler ran; dropped once the reply was sent.
  EXPECT_EQ(seen[0].inflight, 1);
  EXPECT_EQ(Inflight(), 0);
}

// A one-way method starts as every call does: held, begun for this run,
// while its handler runs (so that no put-back copy of it runs elsewhere),
// and dropped once it ran.
TEST_F(GoService, AsynchronousMethodIsHeldWhileItsHandlerRunsThenDropped) {
  cc_update_vip_req req;
  req.set_tenant_uuid("admin");
  req.set_vs_uuid("vs-1");
  cc_update_vip_rsp rsp;
  ASSERT_TRUE(client_->Invoke({}, "/CloudConnectorGoService/cc_update_vip", req, &rsp).ok());
  // One-way or not, the caller's Invoke still comes back with the handler's reply.
  EXPECT_EQ(rsp.ret_string(), "cc_update_vip");
  const auto seen = impl_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inflight, 1);
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(GoService, CheckSeStatusWaitsForItsReply) {
  // One-way in the other cloud connector service; here the caller gets a
  // cc_check_se_status_rsp.
  cc_check_se_status_req req;
  req.set_se_vm_uuid("vm-2");
  cc_check_se_status_rsp rsp;
  ASSERT_TRUE(client_->Invoke({}, "/CloudConnectorGoService/cc_check_se_status", req, &rsp).ok());
  EXPECT_EQ(rsp.ret_string(), "cc_check_se_status");
}

TEST_F(GoService, PayloadOfOnlyTheTypeDescriptionIsAnEmptyRequest) {
  cc_req req;
  cc_status_rsp rsp;
  ASSERT_TRUE(client_->Invoke({}, "/CloudConnectorGoService/cc_get_status", req, &rsp).ok());
  const auto seen = impl_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // With no field set, the "cloud-0" read below can only be the default declared for cc_id.
  EXPECT_EQ(seen[0].known_fields, 0u);
  EXPECT_EQ(seen[0].cc_id, "cloud-0");
}

TEST_F(GoService, EitherQueueLeadsToTheSameServiceByMethodName) {
  cc_attach_ip_req req;
  req.set_mac_addr("m");
  req.set_se_vm_uuid("vm-3");
  // Names the queue directly instead of leaving the choice to Invoke, so the test decides which
  // queue the task arrives on.
  auto reply = RawCall(kReadQueue, "cc_attach_ip", Envelope(req));
  ASSERT_TRUE(reply.ok()) << reply.status();
  cc_rsp rsp;
  ASSERT_TRUE(kuv::infra::ProtobufParse(*reply, &rsp).ok());
  EXPECT_EQ(rsp.ret_string(), "cc_attach_ip");
}

TEST_F(GoService, FailuresSendNothingAndDropTheTask) {
  kuv::testing::LogCapture log;
  cc_attach_ip_req good;
  good.set_mac_addr("m");
  good.set_se_vm_uuid("vm-4");
  cc_attach_ip_req missing_required;  // no mac_addr, no se_vm_uuid
  // Sets one optional field, so the payload is not empty and only the required fields are lacking.
  missing_required.set_cc_id("cloud-1");

  struct Case {
    const char* name;
    std::string method;
    std::string payload;
    bool fail;
    size_t calls;  // operations that ran
  };
  // The incomplete request is written with SerializePartialAsString, which does not check for
  // required fields. The first three rows expect 0 calls, being turned down before the
  // implementation; the last expects 1, as the implementation itself returns the error.
  const Case cases[] = {
      {"method of the other service only", "cc_configure", Envelope(good), false, 0},
      {"CamelCase method name", "CcAttachIp", Envelope(good), false, 0},
      {"request lacks required fields", "cc_attach_ip", missing_required.SerializePartialAsString(),
       false, 0},
      {"implementation fails", "cc_attach_ip", Envelope(good), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl_->Clear();
    impl_->fail = c.fail;
    // No reply comes: waiting out the shortest time-out is enough to see that.
    auto reply = RawCall(kMainQueue, c.method, c.payload, /*timeout_secs=*/1);
    EXPECT_FALSE(reply.ok());
    // Read after the one-second wait has run out, which leaves a wrongly accepted task time to
    // reach the recorder.
    EXPECT_EQ(impl_->seen().size(), c.calls);
    EXPECT_EQ(Inflight(), 0);
  }
  // Comes from the first row; the capture was set up before the calls so that it sees their lines.
  EXPECT_TRUE(log.Contains(google::GLOG_INFO,
                           "[ERROR] Handler not found for Method cc_configure in Service "
                           "CloudConnectorGoService"));
}

}  // namespace
