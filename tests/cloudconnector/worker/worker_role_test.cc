// kuv-worker in the cloudconnectorgo role, as an operator starts it: a
// separate process on the test's stores, reaching the local AWS stand-in
// through the endpoint overrides and trusting its authority as the system
// bundle under the root prefix. The test process plays the SE resource
// manager and calls the role's service over the task queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "se_res_mgr_rpc.pb.h"
#include "system.pb.h"
#include "tests/cloudconnector/role_stack.h"
#include "absl/cleanup/cleanup.h"
#include "tests/support/aws_standin.h"
#include "tests/support/listening_port.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace kuv::cc_worker_test {
namespace {

using testing::AwsStandin;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kCloud[] = "cloud-worker";
constexpr char kKeyId[] = "AKIDWORKERTEST";
constexpr char kSecret[] = "worker-test-secret";
constexpr char kSeMac[] = "02:00:00:00:00:51";

void Baseline(AwsStandin::State& s) {
  s = AwsStandin::State();
  s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
  s.subnets.push_back({"subnet-vip", "vpc-1", "10.0.1.0/24", "us-west-2a", "available", {}});
  s.enis.push_back({"eni-se1", "subnet-vip", "vpc-1", "se data", kSeMac, "10.0.1.5", {}, {}});
  s.instances.push_back({"i-se1", "vpc-1", "us-west-2a", 16, {{"KUVCLOUD_UUID", kCloud}}, {"eni-se1"}, {}});
}

class WorkerRole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (role_ != nullptr) return;
    std::string err;
    aws_ = AwsStandin::Start("us-west-2", &err).release();
    ASSERT_NE(aws_, nullptr) << err;
    aws_->AddKey(kKeyId, kSecret);
    // The stack as the role's stack, but for the task queue: the test's
    // own module, so that this process and the worker never take each
    // other's tasks.
    auto* role = new testing::CcRoleStack();
    role->listener = new testing::EventListenerStub();
    const int listener_port = role->listener->Start();
    ASSERT_GT(listener_port, 0);
    ::setenv("KUV_PORT_EVENT_LISTENER", std::to_string(listener_port).c_str(), 1);
    role->stack = testing::WorkerStack::Start("cc-worker", &err).release();
    ASSERT_NE(role->stack, nullptr) << err;
    infra::SetRootPrefixForTest(role->stack->root().string());
    std::filesystem::create_directories(role->stack->root() / "var/log/upstart");
    ASSERT_NO_FATAL_FAILURE(testing::MakeDatastoreCommon(role->stack->objects().port(), role->stack->locks().port(),
                                                         role->stack->store().port(), &role->common));
    role->ds = std::make_shared<infra::Datastore>(role->common);
    ::Cloud cloud;
    cloud.set_uuid(kCloud);
    cloud.set_name("worker");
    cloud.set_vtype(::CLOUD_AWS);
    cloud.set_tenant_uuid("admin");
    auto* aws = cloud.mutable_aws_configuration();
    aws->set_access_key_id(kKeyId);
    aws->set_secret_access_key(kSecret);
    aws->set_region("us-west-2");
    aws->set_vpc_id("vpc-1");
    ASSERT_TRUE(role->ds->Save("cloud", kCloud, &cloud, nullptr).ok());
    role->standin = new testing::RecordingServices();
    ASSERT_TRUE(role->standin->Serve("SeResMgrService", {"se_res_mgr"}).ok());
    ASSERT_NO_FATAL_FAILURE(testing::StartProcessTaskqueue({.node_uuid = "cc-worker-test-node",
                                                            .module_uuid = "cc_worker_test",
                                                            .pool_size = 16,
                                                            .script_store_port = role->stack->store().port(),
                                                            .shard_port = role->stack->shard().port()},
                                                           &role->tq));
    role->tq->Run();
    const std::filesystem::path certs = role->stack->root() / "etc/ssl/certs";
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(aws_->ca_file(), certs / "ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing);
    role_ = role;
  }

  void SetUp() override {
    ASSERT_NE(role_, nullptr) << "the stack did not start";
    aws_->WithState(Baseline);
    aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
    role_->standin->Clear();
  }
  void TearDown() override { testing::KillAndReap(pid_); }

  // Starts the worker and waits until its cloud answers as ready.
  void StartWorker(const std::string& log, const std::vector<std::string>& args) {
    std::vector<std::string> env = role_->stack->Env();
    env.push_back("KUV_ENDPOINT_AWS_EC2=" + aws_->endpoint());
    env.push_back("KUV_ENDPOINT_AWS_STS=" + aws_->endpoint());
    env.push_back("KUV_ENDPOINT_AWS_METADATA=" + aws_->metadata_endpoint());
    pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "cc-worker-1", "cloudconnectorgo", env, log, args);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testing::WaitForText(log, "Entering Main Event Loop", 30s)) << testing::ReadText(log);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          ::cc_health_req req;
          req.set_cc_id(kCloud);
          ::cc_rsp rsp;
          return role_->tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() &&
                 rsp.ret_status() == ::SYSERR_SUCCESS;
        },
        30s))
        << testing::ReadText(log);
  }

  // Queues the attach of `vip` to the SE's interface; its status comes
  // with `cookie`.
  void Attach(const std::string& vip, const std::string& cookie) {
    ::cc_attach_ip_req req;
    req.set_cc_id(kCloud);
    req.set_mac_addr(kSeMac);
    req.set_se_vm_uuid("i-se1");
    req.set_is_primary(true);
    req.set_vs_uuid("vs-" + cookie);
    req.set_cookie(cookie);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_addr(vip);
    req.mutable_ip_pfx()->mutable_ip_addr()->set_type(::V4);
    req.mutable_ip_pfx()->set_mask(32);
    const ::cc_rsp rsp = testing::CcCall<::cc_rsp>(role_->tq, "cc_attach_ip", req);
    ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ret_string();
  }

  // The exit status once the worker ended within `limit`; -1 otherwise.
  int WaitExit(std::chrono::seconds limit) {
    int status = 0;
    if (!testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline AwsStandin* aws_ = nullptr;
  static inline testing::CcRoleStack* role_ = nullptr;
  pid_t pid_ = -1;
};

// Stopped with SIGTERM right after it accepted attaches whose EC2 calls
// take a few seconds, the worker carries them out and reports each before
// it exits 0.
TEST_F(WorkerRole, APlainStopCarriesOutAndReportsTheAcceptedAttaches) {
  const std::string log = (role_->stack->root() / "cc-stop.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {}));
  aws_->SetDelay("AssignPrivateIpAddresses", 3s);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.50", "stop-attach-1"));
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.51", "stop-attach-2"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(30s), 0) << testing::ReadText(log);
  for (const char* cookie : {"stop-attach-1", "stop-attach-2"}) {
    const auto statuses = testing::CcStatuses<::SeVmAttachIpStatus>(*role_->standin, "NotifySeVmAttachIpStatus",
                                                                    cookie, 1);
    ASSERT_EQ(statuses.size(), 1u) << cookie << "\n" << testing::ReadText(log);
    EXPECT_EQ(statuses[0].syserr(), ::SYSERR_SUCCESS) << statuses[0].status_string();
  }
  const std::string text = testing::ReadText(log);
  EXPECT_THAT(text, HasSubstr("stopping (signal 15)"));
  EXPECT_THAT(text, HasSubstr("cloud connector: stopped: every accepted request finished"));
}

// Work that EC2 holds past the grace does not hold the stop: the worker
// exits 0 at the grace's end and says which cloud's work it left.
TEST_F(WorkerRole, APlainStopEndsAtTheGraceAndNamesTheCloudLeftUnfinished) {
  const std::string log = (role_->stack->root() / "cc-stop-grace.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {"--stop_grace_secs=1"}));
  aws_->SetDelay("AssignPrivateIpAddresses", 8s);
  ASSERT_NO_FATAL_FAILURE(Attach("10.0.1.60", "grace-attach"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(6s), 0) << testing::ReadText(log);
  EXPECT_THAT(testing::ReadText(log),
              HasSubstr("cloud connector: stopping with work unfinished: 0 calls held, requests or tasks of clouds "
                        "[cloud-worker]"));
  aws_->SetDelay("AssignPrivateIpAddresses", 0ms);
}

// Stopped with SIGTERM while its cloud's refresh waits on a system proxy
// that never answers: the stop ends the refresh, and the worker exits 0
// within the grace, no stop hook overrunning it.
TEST_F(WorkerRole, APlainStopDuringARefreshThroughADeadProxyEndsWithinTheGrace) {
  const std::string log = (role_->stack->root() / "cc-stop-proxy.log").string();
  ASSERT_NO_FATAL_FAILURE(StartWorker(log, {"--stop_grace_secs=3"}));
  testing::ListeningPort hole;  // takes connections into its backlog, never answers
  ASSERT_GT(hole.port, 0);
  ::SystemConfiguration sys;
  sys.set_uuid("sys-dead-proxy");
  sys.mutable_proxy_configuration()->set_host("127.0.0.1");
  sys.mutable_proxy_configuration()->set_port(hole.port);
  absl::Cleanup forget = [&] { (void)role_->ds->Delete("systemconfiguration", sys.uuid()); };
  ASSERT_TRUE(role_->ds->Save("systemconfiguration", sys.uuid(), &sys, nullptr).ok());
  ASSERT_TRUE(role_->ds->DbNotify("SystemConfiguration", "", sys.uuid(), false, false, false).ok());
  const std::string agent_log = (role_->stack->root() / "var/log/upstart/cc_agent_go_worker.log").string();
  ASSERT_TRUE(testing::WaitForText(agent_log, "Proxy configuration changed", 20s)) << testing::ReadText(log);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        const std::string text = testing::ReadText(agent_log);
        const size_t changed = text.rfind("Proxy configuration changed");
        return text.find("Attempting AWS access", changed) != std::string::npos;
      },
      20s));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(20s), 0) << testing::ReadText(log);
  const std::string text = testing::ReadText(log);
  EXPECT_THAT(text, HasSubstr("stopping (signal 15)"));
  EXPECT_THAT(text, Not(HasSubstr("did not end within the grace"))) << text;
}

}  // namespace
}  // namespace kuv::cc_worker_test
