// The stack under the cloud connector's role in its test binaries: the
// stand-in event listener (its port exported for the role's events), the
// stores of a worker (real redis servers) with the role's log directory, a
// Datastore over them, the recording stand-in serving the given controller
// services, one task queue registered as the process's RPC client, the
// notification infrastructure and the cluster state reader. Made once per
// test binary; everything lives for the process, but the role's service,
// which the program stops once its tests ran.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud_connector_rpc.pb.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "events.pb.h"
#include "infra/datastore.h"
#include "infra/notification_infra.h"
#include "infra/paths.h"
#include "infra/service_state_info.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_log.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/event_listener.h"
#include "tests/support/service_standin.h"
#include "tests/support/process.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace kuv::testing {

struct CcRoleStack {
  EventListenerStub* listener = nullptr;
  WorkerStack* stack = nullptr;
  std::shared_ptr<const infra::DatastoreCommon> common;
  std::shared_ptr<infra::Datastore> ds;
  RecordingServices* standin = nullptr;
  infra::Taskqueue* tq = nullptr;
  infra::NotificationInfra* notif = nullptr;
  infra::ServiceStateInfo* state = nullptr;
};

// Fails the test (fatally) when a part does not start; call it under
// ASSERT_NO_FATAL_FAILURE. `before_queue` runs once the datastore is up and
// before the task queue exists (objects the role finds at its start).
// The listener (its port exported), the stores with the role's log
// directory under their root prefix, and a Datastore over them.
inline void StartCcStores(const std::string& name, CcRoleStack* out) {
  out->listener = new EventListenerStub();
  const int listener_port = out->listener->Start();
  ASSERT_GT(listener_port, 0);
  ::setenv("KUV_PORT_EVENT_LISTENER", std::to_string(listener_port).c_str(), 1);

  std::string err;
  out->stack = WorkerStack::Start(name, &err).release();
  ASSERT_NE(out->stack, nullptr) << err;
  infra::SetRootPrefixForTest(out->stack->root().string());
  std::filesystem::create_directories(out->stack->root() / "var/log/upstart");

  ASSERT_NO_FATAL_FAILURE(MakeDatastoreCommon(out->stack->objects().port(), out->stack->locks().port(),
                                              out->stack->store().port(), &out->common));
  out->ds = std::make_shared<infra::Datastore>(out->common);
}

inline void StartCcRoleStack(const std::string& name, const std::map<std::string, std::set<std::string>>& services,
                             const std::function<void(infra::Datastore&)>& before_queue, CcRoleStack* out) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(StartCcStores(name, out));
  if (before_queue) before_queue(*out->ds);

  out->standin = new RecordingServices();
  for (const auto& [service, queues] : services) ASSERT_TRUE(out->standin->Serve(service, queues).ok()) << service;

  // The test's callers share the shard client with the role they call, and
  // each waiting caller holds one of its connections: room for a handful of
  // callers besides the role's own loops, so that a call is never held back
  // because the callers before it wait.
  ASSERT_NO_FATAL_FAILURE(StartProcessTaskqueue({.node_uuid = name + "-node",
                                                 .module_uuid = "cloudconnectorgo",
                                                 .pool_size = 32,
                                                 .script_store_port = out->stack->store().port(),
                                                 .shard_port = out->stack->shard().port()},
                                                &out->tq));

  out->notif = new infra::NotificationInfra(out->tq, new infra::Datastore(out->common));
  infra::ServiceStateInfo::Options so;
  so.local_host = "127.0.0.1";
  so.port = out->stack->state().port();
  auto state = infra::ServiceStateInfo::Create(so);
  ASSERT_TRUE(state.ok()) << state.status();
  out->state = state->release();
}

// The stack under a kuv-worker process of the role, run against the local
// AWS stand-in: as StartCcRoleStack's, but the test's task queue is a module
// of its own (so that this process and the worker never take each other's
// tasks), no notification infrastructure, and the stand-in's authority as
// the system bundle under the root prefix. Fails the test (fatally) when a
// part does not start.
inline void StartCcWorkerStack(const std::string& name, const std::string& module, const AwsStandin& aws,
                               CcRoleStack* out) {
  ASSERT_NO_FATAL_FAILURE(StartCcStores(name, out));
  out->standin = new RecordingServices();
  ASSERT_TRUE(out->standin->Serve("SeResMgrService", {"se_res_mgr"}).ok());
  ASSERT_NO_FATAL_FAILURE(StartProcessTaskqueue({.node_uuid = name + "-test-node",
                                                 .module_uuid = module,
                                                 .pool_size = 16,
                                                 .script_store_port = out->stack->store().port(),
                                                 .shard_port = out->stack->shard().port()},
                                                &out->tq));
  out->tq->Run();
  const std::filesystem::path certs = out->stack->root() / "etc/ssl/certs";
  std::filesystem::create_directories(certs);
  std::filesystem::copy_file(aws.ca_file(), certs / "ca-certificates.crt",
                             std::filesystem::copy_options::overwrite_existing);
}

// The environment of a worker of the role on the stack: the stack's, and
// the stand-in's endpoints for EC2, STS and the metadata service.
inline std::vector<std::string> CcWorkerEnv(const CcRoleStack& role, const AwsStandin& aws) {
  std::vector<std::string> env = role.stack->Env();
  env.push_back("KUV_ENDPOINT_AWS_EC2=" + aws.endpoint());
  env.push_back("KUV_ENDPOINT_AWS_STS=" + aws.endpoint());
  env.push_back("KUV_ENDPOINT_AWS_METADATA=" + aws.metadata_endpoint());
  return env;
}

// Spawns kuv-worker in the role on the stack (the stack's environment and
// the stand-in's endpoints, then `extra_env`) with `args` and its output in
// `log`, and waits until it entered its main loop and `cloud` answers as
// ready; its pid in *pid. Fails the test (fatally) otherwise: call it under
// ASSERT_NO_FATAL_FAILURE.
inline void StartCcWorker(const CcRoleStack& role, const AwsStandin& aws, const std::string& cloud,
                          const std::string& log, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env, pid_t* pid) {
  using namespace std::chrono_literals;
  std::vector<std::string> env = CcWorkerEnv(role, aws);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  *pid = SpawnWorker(KUV_WORKER_BIN, "cc-worker-1", "cloudconnectorgo", env, log, args);
  ASSERT_GT(*pid, 0);
  ASSERT_TRUE(WaitForText(log, "Entering Main Event Loop", 30s)) << ReadText(log);
  ASSERT_TRUE(WaitFor(
      [&] {
        ::cc_health_req req;
        req.set_cc_id(cloud);
        ::cc_rsp rsp;
        return role.tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() &&
               rsp.ret_status() == ::SYSERR_SUCCESS;
      },
      30s))
      << ReadText(log);
}

// An object of the objects store whose `part` ("config" or "runtime") is
// bytes that do not parse, listed in its table; and its removal.
inline void PlantUnparsed(infra::RedisClient& objects, const std::string& table, const std::string& key,
                          const std::string& part = "config") {
  ASSERT_TRUE(objects.Do({"HSET", "dsobj:" + table + ":" + key, part, std::string("\xff\xff\xff", 3), "ver", "1"}).ok());
  ASSERT_TRUE(objects.Do({"SADD", "dsidx:" + table, key}).ok());
}
inline void RemovePlanted(infra::RedisClient& objects, const std::string& table, const std::string& key) {
  (void)objects.Do({"DEL", "dsobj:" + table + ":" + key});
  (void)objects.Do({"SREM", "dsidx:" + table, key});
}

// One call of CloudConnectorGoService through the task-queue client.
template <class Reply>
Reply CcCall(infra::Taskqueue* tq, const std::string& method, const google::protobuf::Message& req) {
  Reply reply;
  const absl::Status st = tq->Invoke({}, "/CloudConnectorGoService/" + method, req, &reply);
  EXPECT_TRUE(st.ok()) << method << ": " << st;
  return reply;
}

// The event records with the object name that the listener got after its
// first `seen` frames, once at least `n` arrived (fewer at the limit).
inline std::vector<::EventLog> CcEventsAfter(EventListenerStub& listener, size_t seen, size_t n,
                                             const std::string& obj_name,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<::EventLog> out;
  WaitFor(
      [&] {
        out.clear();
        const auto frames = listener.Frames();
        for (size_t i = seen; i < frames.size(); ++i) {
          ::LogMessage message;
          EXPECT_TRUE(message.ParseFromString(frames[i]));
          for (const auto& e : message.eventlogs()) {
            if (e.obj_name() == obj_name) out.push_back(e);
          }
        }
        return out.size() >= n;
      },
      limit);
  return out;
}

// The attach (detach) statuses the SE resource manager's stand-in got for
// the cookie, once at least n did (n = 0: at once), waiting up to `limit`.
template <class Status>
std::vector<Status> CcStatuses(const RecordingServices& standin, const char* method, const std::string& cookie,
                               size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<Status> out;
  WaitFor(
      [&] {
        out.clear();
        for (const auto& r : standin.Records("SeResMgrService", method)) {
          Status s;
          if (r.As(&s) && s.cookie() == cookie) out.push_back(s);
        }
        return out.size() >= n;
      },
      limit);
  return out;
}

// Stops the role's service once every test ran (after the last round of a
// repeated run), so that none of its loops still runs while the program
// ends.
class StopCcRoleAtEnd : public ::testing::EmptyTestEventListener {
 public:
  static void Set(controller::cloudconnector::CloudConnectorService* service) { service_ = service; }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (service_ != nullptr) service_->Stop();
  }

 private:
  static inline controller::cloudconnector::CloudConnectorService* service_ = nullptr;
};
inline const bool kStopCcRoleAtEnd = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopCcRoleAtEnd);
  return true;
}();

}  // namespace kuv::testing
