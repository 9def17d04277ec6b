// The cloudconnectorgo role over the real task queue with scripted agents:
// its start, the answers of its operations, the road of an attach to the SE
// resource manager stand-in, cloud and system configuration notifications,
// per-cloud logs, and its faults (a full scheduler, update-VIP waits that
// get no reply, upgrades, requests whose callers stopped waiting).

#include "controller/cloudconnector/cloudconnector.h"

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "controller/cloudconnector/agent_log.h"
#include "controller/cloudconnector/task_scheduler.h"
#include "fixture.h"
#include "infra/envelope.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "infra/redis_client.h"
#include "taskqueue.pb.h"
#include "tests/support/in_flight.h"
#include "utils/keyed_worker_pool.h"
#include "utils/start_thread.h"
#include "utils/uuid.h"

namespace kuv::cc_service_test {
namespace {

using testing::Gate;
using testing::Journal;
using testing::ScriptedAgent;
using testing::ScriptedAgents;

class Service : public Stack {
 protected:
  // Saves the cloud and waits until its agent is registered.
  static std::shared_ptr<ScriptedAgent> AddAwsCloud(const std::string& uuid, const std::string& name,
                                                    const std::string& extra = "") {
    const int before = ScriptedAgents::Get().Made(uuid);
    SaveCloud(Text<::Cloud>("uuid: \"" + uuid + "\" name: \"" + name + "\" vtype: CLOUD_AWS tenant_uuid: \"admin\" " +
                            extra));
    EXPECT_TRUE(testing::WaitFor([&] { return ScriptedAgents::Get().Made(uuid) > before; }));
    auto agent = ScriptedAgents::Get().Latest(uuid);
    EXPECT_TRUE(testing::WaitFor([&] { return cc::GetCloudAgent(uuid) == agent; }));
    return agent;
  }
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::filesystem::path LogDir() { return stack_->root() / "var/log/upstart"; }

  // What the held initialisation of a cloud's agent named "waits" saw.
  struct HeldInit {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::stop_token stop;  // the stop it was given, set before `entered`
    std::atomic<bool> entered{false};
    std::atomic<bool> stop_seen{false};
    std::atomic<bool> left{false};
  };
  // Holds the initialisation of the cloud's agents named "waits" until
  // their stop or the gate opens (60 s at most). The caller resets the
  // hook (OnMade(nullptr)) once done.
  static std::shared_ptr<HeldInit> HoldInitialisation(const std::string& uuid) {
    auto held = std::make_shared<HeldInit>();
    ScriptedAgents::Get().OnMade([held, uuid](ScriptedAgent& agent, std::stop_token stop) {
      if (agent.GetCloudConfig().uuid() != uuid || agent.GetCloudConfig().name() != "waits") return;
      held->stop = stop;
      held->entered = true;
      const std::stop_callback on_stop(stop, [held] { held->gate->Open(); });
      held->gate->Wait(60s);
      held->stop_seen = stop.stop_requested();
      held->left = true;
    });
    return held;
  }

  // Sends the request as a caller's Invoke does, except that the task's
  // header says it was queued `age` ago (by the store's clock): as a task
  // that waited that long in the queue. The reply, once it came. Without
  // `answered`, the request is expected to be dropped unrun, its caller
  // being gone: taken and dropped, and no reply comes.
  template <class Reply>
  static Reply SentAgo(const std::string& method, const google::protobuf::Message& req, std::chrono::seconds age,
                       bool answered = true) {
    const std::string queue = method == "cc_attach_ip" ? "cloud_connector_go" : "cloud_connector_go_read";
    const std::string callback = "q-sent-ago-" + utils::Uuid4();
    ::TaskBase task;
    task.set_uuid(utils::Uuid4());
    task.set_sender_node_uuid("caller-node");
    task.set_type(::TASK_TYPE_REQUEST);
    task.mutable_request()->set_method(0);
    task.mutable_request()->set_method_name(method);
    task.mutable_request()->set_request_data(*infra::ProtobufSerialize(&req));
    task.mutable_request()->set_callback_queue(callback);
    infra::RedisClient raw(stack_->shard().host(), stack_->shard().port());
    auto time = raw.Do({"TIME"});
    EXPECT_TRUE(time.ok() && time->elements.size() == 2);
    const int64_t now_ms = std::stoll(time->elements[0].str) * 1000 + std::stoll(time->elements[1].str) / 1000;
    const std::string header = absl::StrFormat(R"({"type":1,"sent_ms":%d})", now_ms - age.count() * 1000);
    EXPECT_TRUE(raw.Do({"RPUSH", "q:" + queue, task.uuid(), header, task.SerializeAsString()}).ok());
    // Announced on the lists the queue's groups listen on.
    auto targets = raw.Do({"HGET", "qmeta:" + queue, "targets"});
    EXPECT_TRUE(targets.ok() && !targets->str.empty());
    for (absl::string_view list : absl::StrSplit(targets->str, '\n', absl::SkipEmpty())) {
      EXPECT_TRUE(raw.Do({"LPUSH", std::string(list), "q:" + queue}).ok());
    }
    Reply reply;
    if (!answered) {
      const auto length = [&](const std::string& list) {
        auto r = raw.Do({"LLEN", list});
        return r.ok() ? r->integer : -1;
      };
      EXPECT_TRUE(testing::WaitFor(
          [&] { return length("q:" + queue) == 0 && testing::InFlightCount(raw, queue) == 0; }, 20s));
      EXPECT_EQ(length("q:" + callback), 0) << "the dropped request was answered";
      return reply;
    }
    const std::vector<std::string> lists = {"q:" + callback};
    auto popped = raw.BRPop(lists, 20s);
    EXPECT_TRUE(popped.ok()) << popped.status();
    ::TaskBase answer;
    if (popped.ok() && answer.ParseFromString(popped->second)) {
      EXPECT_TRUE(infra::ProtobufParse(answer.response().response_data(), &reply).ok());
    }
    return reply;
  }
};

TEST_F(Service, StartsWithAnAgentForEachAwsCloudOnly) {
  EXPECT_TRUE(start_log_->Contains(google::INFO, "Initialized aws-zero cloud"));
  EXPECT_TRUE(start_log_->Contains(google::INFO, "Initialized 1 clouds"));
  EXPECT_NE(cc::GetCloudAgent("cloud-0"), nullptr);
  EXPECT_NE(cc::GetTaskSchedulerInstance("cloud-0"), nullptr);
  EXPECT_EQ(cc::GetCloudAgent("cloud-vc"), nullptr);
  EXPECT_EQ(cc::GetTaskSchedulerInstance("cloud-vc"), nullptr);
}

TEST_F(Service, StatusHealthAndInternals) {
  // Unknown cloud: the code alone.
  ::cc_req unknown;
  unknown.set_cc_id("cloud-unknown");
  auto status = Call<::cc_status_rsp>("cc_get_status", unknown);
  EXPECT_EQ(status.ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
  EXPECT_FALSE(status.has_ret_string());

  // An agent still initialising: the code with its reason.
  ScriptedAgents::Get().SetInitialState("cloud-prog", ::CLOUD_STATE_IN_PROGRESS, "waiting for credentials");
  AddAwsCloud("cloud-prog", "prog");
  ::cc_req prog;
  prog.set_cc_id("cloud-prog");
  status = Call<::cc_status_rsp>("cc_get_status", prog);
  EXPECT_EQ(status.ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
  EXPECT_EQ(status.ret_string(), "waiting for credentials");
  ::cc_attach_ip_req attach_prog = Text<::cc_attach_ip_req>(R"(cc_id: "cloud-prog" mac_addr: "m" se_vm_uuid: "se-p")");
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach_prog).ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);

  ::cc_req ready;  // the default cloud id
  EXPECT_EQ(Call<::cc_status_rsp>("cc_get_status", ready).ret_status(), ::SYSERR_SUCCESS);

  // The health request's cloud id has no default: no agent.
  ::cc_health_req health;
  EXPECT_EQ(Call<::cc_rsp>("cc_health_check", health).ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
  health.set_cc_id("cloud-0");
  EXPECT_EQ(Call<::cc_rsp>("cc_health_check", health).ret_status(), ::SYSERR_SUCCESS);

  // Internals need no agent.
  const int internals = ScriptedAgents::Get().Latest("cloud-0")->internals_calls();
  ::cc_internals_req in;
  in.set_cc_id("nothing-here");
  auto internals_rsp = Call<::cc_internals_rsp>("cc_get_internals", in);
  EXPECT_EQ(internals_rsp.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(internals_rsp.node_uuid(), kClusterUuid);
  EXPECT_EQ(internals_rsp.service_pid(), "cloudconnectorgo");
  EXPECT_EQ(internals_rsp.worker_pid(), "cloudconnectorgo");
  EXPECT_GT(ScriptedAgents::Get().Latest("cloud-0")->internals_calls(), internals);
}

TEST_F(Service, ReadRequestsGetTheAgentsAnswer) {
  ::cc_zone_req zones;  // cloud-0 by default
  auto z = Call<::cc_zone_rsp>("cc_get_zones", zones);
  EXPECT_EQ(z.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(z.ret_string(), "CcGetZones of cloud-0");
  ::cc_se_action_req action = Text<::cc_se_action_req>(R"(cc_id: "cloud-vc" se_vm_uuid: "se-1" action: CC_SEVM_ACTION_REBOOT)");
  EXPECT_EQ(Call<::cc_rsp>("cc_se_action", action).ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
}

TEST_F(Service, AnAttachWithoutCloudIdReachesTheResourceManagerThroughCloudZero) {
  testing::LogCapture log;
  auto req = Text<::cc_attach_ip_req>(R"(
      mac_addr: "0a:00:00:00:00:07" se_vm_uuid: "se-road" vs_uuid: "vs-road" cookie: "ck-road"
      ip_pfx { ip_addr { addr: "10.7.0.1" type: V4 } mask: 32 })");
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", req).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor(
      [] { return !Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-road").empty(); }));
  const auto s = Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-road");
  EXPECT_EQ(s[0].se_uuid(), "se-road");
  EXPECT_EQ(s[0].vs_uuid(), "vs-road");
  EXPECT_EQ(s[0].syserr(), ::SYSERR_SUCCESS);
  EXPECT_TRUE(Journal::Get().WaitFor("end:attach:10.7.0.1"));
  EXPECT_TRUE(log.Contains(google::INFO, "Received RPC : mac_addr: \"0a:00:00:00:00:07\""));
}

TEST_F(Service, CloudNotificationsAddReplaceAndRemoveAgents) {
  auto first = AddAwsCloud("cloud-life", "life");
  ASSERT_NE(first, nullptr);
  auto scheduler = cc::GetTaskSchedulerInstance("cloud-life");
  ASSERT_NE(scheduler, nullptr);
  const std::string first_log = first->GetAgentLogger()->path();
  EXPECT_EQ(first_log, (LogDir() / "cc_agent_go_life.log").string());

  // An update makes a new agent; the scheduler stays.
  auto second = AddAwsCloud("cloud-life", "life-renamed");
  EXPECT_NE(second, first);
  EXPECT_EQ(cc::GetTaskSchedulerInstance("cloud-life"), scheduler);
  EXPECT_EQ(second->GetAgentLogger()->path(), (LogDir() / "cc_agent_go_life-renamed.log").string());

  // Another type: agent and scheduler go.
  SaveCloud(Text<::Cloud>(R"(uuid: "cloud-life" name: "life" vtype: CLOUD_VCENTER tenant_uuid: "admin")"));
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-life") == nullptr; }));
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetTaskSchedulerInstance("cloud-life") == nullptr; }));
  EXPECT_TRUE(scheduler->Stopped());

  // Back to AWS, then deleted.
  AddAwsCloud("cloud-life", "life");
  EXPECT_NE(cc::GetTaskSchedulerInstance("cloud-life"), nullptr);
  DeleteCloud("cloud-life");
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-life") == nullptr; }));
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetTaskSchedulerInstance("cloud-life") == nullptr; }));
}

TEST_F(Service, EveryNotificationIsDroppedOnceWhateverItIs) {
  testing::LogCapture log;
  const struct {
    const char* table;
    const char* type;
    const char* line;
  } cases[] = {
      {"cloud", "TOUCH", "got a notification of an unrecognized type TOUCH"},
      {"pool", "UPDATE", "got a notification for an unregistered table pool"},
      {"cloud", "DELETE", "DELETE cloud - cloud-never"},
      {"systemconfiguration", "DELETE", "DELETE systemconfiguration - sys-gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    infra::Notification n;
    n.table = c.table;
    n.type = c.type;
    n.uuid = std::string(c.table) == "cloud" ? "cloud-never" : "sys-gone";
    // A cloud's is acknowledged by the worker that handles it.
    auto drops = std::make_shared<std::atomic<int>>(0);
    service_->HandleNotification(n, [drops] { ++*drops; });
    EXPECT_TRUE(testing::WaitFor([&] { return drops->load() >= 1; }));
    EXPECT_EQ(drops->load(), 1);
    EXPECT_TRUE(log.Contains(google::INFO, c.line));
  }
}

// Notifications naming many cloud uuids (deletes of clouds nobody made, a
// cloud made and deleted) leave no notification line behind once handled:
// what the service keeps per cloud follows the notifications in hand.
TEST_F(Service, HandledNotificationsLeaveNoLinePerCloudUuid) {
  auto drops = std::make_shared<std::atomic<int>>(0);
  constexpr int kUuids = 300;
  for (int i = 0; i < kUuids; ++i) {
    infra::Notification n;
    n.table = "cloud";
    n.type = "DELETE";
    n.uuid = "cloud-never-" + std::to_string(i);
    service_->HandleNotification(std::move(n), [drops] { ++*drops; });
  }
  EXPECT_TRUE(testing::WaitFor([&] { return drops->load() == kUuids; })) << drops->load();
  AddAwsCloud("cloud-lines", "lines");
  infra::Notification gone;
  gone.table = "cloud";
  gone.type = "DELETE";
  gone.uuid = "cloud-lines";
  service_->HandleNotification(std::move(gone), nullptr);
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-lines") == nullptr; }));
  EXPECT_TRUE(testing::WaitFor([&] { return service_->CloudLinesForTest() == 0; }))
      << service_->CloudLinesForTest() << " lines kept";
  // A cloud whose line went is served as before.
  auto agent = AddAwsCloud("cloud-lines", "lines-again");
  EXPECT_EQ(agent->GetCloudConfig().name(), "lines-again");
}

// A cloud whose agent's initialisation hangs (its endpoint or proxy never
// answers) holds back no other cloud's notifications.
TEST_F(Service, ACloudWhoseInitialisationHangsHoldsBackNoOtherCloud) {
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<std::atomic<bool>>(false);
  ScriptedAgents::Get().OnMade([gate, hung](ScriptedAgent& agent, std::stop_token) {
    if (agent.GetCloudConfig().uuid() != "cloud-hung") return;
    *hung = true;
    gate->Wait(60s);
  });
  absl::Cleanup reset = [gate] {
    gate->Open();
    ScriptedAgents::Get().OnMade(nullptr);
  };
  SaveCloud(Text<::Cloud>(R"(uuid: "cloud-hung" name: "hung" vtype: CLOUD_AWS tenant_uuid: "admin")"));
  ASSERT_TRUE(testing::WaitFor([&] { return hung->load(); }));

  // Another cloud is made, replaced and deleted meanwhile.
  auto free = AddAwsCloud("cloud-free", "free");
  ASSERT_NE(free, nullptr);
  auto renamed = AddAwsCloud("cloud-free", "free-2");
  EXPECT_NE(renamed, free);
  DeleteCloud("cloud-free");
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-free") == nullptr; }));
  EXPECT_EQ(cc::GetCloudAgent("cloud-hung"), nullptr);

  // Once its initialisation ends, the hung cloud is served.
  gate->Open();
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-hung") != nullptr; }));
  EXPECT_NE(cc::GetTaskSchedulerInstance("cloud-hung"), nullptr);
  DeleteCloud("cloud-hung");
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-hung") == nullptr; }));
}

// While one cloud's initialisation hangs, the delete of a cloud whose uuid
// hashes alike (as a pool of 8 queues keyed by the uuid's hash would share
// one queue between them) is taken at once, and the deleted cloud takes no
// more calls.
TEST_F(Service, AHungInitialisationHoldsBackNoCloudThatHashesAlike) {
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<std::atomic<bool>>(false);
  ScriptedAgents::Get().OnMade([gate, hung](ScriptedAgent& agent, std::stop_token) {
    if (agent.GetCloudConfig().uuid() != "cloud-stuck") return;
    *hung = true;
    gate->Wait(60s);
  });
  absl::Cleanup reset = [gate] {
    gate->Open();
    ScriptedAgents::Get().OnMade(nullptr);
  };
  std::string mate;
  for (int i = 0; mate.empty(); ++i) {
    const std::string candidate = "cloud-mate-" + std::to_string(i);
    if (utils::Fnv1a32(candidate) % 8 == utils::Fnv1a32("cloud-stuck") % 8) mate = candidate;
  }
  ASSERT_NE(AddAwsCloud(mate, "mate"), nullptr);
  SaveCloud(Text<::Cloud>(R"(uuid: "cloud-stuck" name: "stuck" vtype: CLOUD_AWS tenant_uuid: "admin")"));
  ASSERT_TRUE(testing::WaitFor([&] { return hung->load(); }));

  const auto deleted_at = std::chrono::steady_clock::now();
  DeleteCloud(mate);
  EXPECT_TRUE(testing::WaitFor([&] { return cc::GetCloudAgent(mate) == nullptr; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - deleted_at, 5s) << "the delete waited for the other cloud";
  ::cc_health_req req;
  req.set_cc_id(mate);
  EXPECT_EQ(Call<::cc_rsp>("cc_health_check", req).ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);

  gate->Open();
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-stuck") != nullptr; }));
  DeleteCloud("cloud-stuck");
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-stuck") == nullptr; }));
}

// A notification of the cloud table: an AWS cloud of the admin tenant
// (a delete carries no object).
infra::Notification CloudNotice(const std::string& type, const std::string& uuid, const std::string& name) {
  infra::Notification n;
  n.table = "cloud";
  n.type = type;
  n.uuid = uuid;
  if (type != "DELETE") {
    n.config = std::make_shared<::Cloud>(Text<::Cloud>("uuid: \"" + uuid + "\" name: \"" + name +
                                                        "\" vtype: CLOUD_AWS tenant_uuid: \"admin\""));
  }
  return n;
}

// Queued notifications of one cloud behind a hung initialisation: the ones
// that later ones supersede are skipped, the rest run in order. `steps` are
// "CREATE name", "UPDATE name" or "DELETE"; the names whose agents were
// made (after the hung one) and the acknowledgements.
struct Queued {
  std::vector<std::string> made;
  int acked = 0;
};
Queued QueueBehindHungInit(cc::CloudConnectorService* service, const std::string& uuid,
                           const std::vector<std::string>& steps) {
  auto gate = std::make_shared<Gate>();
  auto mu = std::make_shared<std::mutex>();
  auto made = std::make_shared<std::vector<std::string>>();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  ScriptedAgents::Get().OnMade([=](ScriptedAgent& agent, std::stop_token) {
    if (agent.GetCloudConfig().uuid() != uuid) return;
    if (agent.GetCloudConfig().name() == "hold") {
      *holding = true;
      gate->Wait(60s);
      return;
    }
    std::lock_guard lock(*mu);
    made->push_back(agent.GetCloudConfig().name());
  });
  absl::Cleanup reset = [gate] {
    gate->Open();
    ScriptedAgents::Get().OnMade(nullptr);
  };
  auto acked = std::make_shared<std::atomic<int>>(0);
  auto notify = [&](const std::string& type, const std::string& name) {
    service->HandleNotification(CloudNotice(type, uuid, name), [acked] { ++*acked; });
  };
  notify("CREATE", "hold");
  EXPECT_TRUE(testing::WaitFor([&] { return holding->load(); }));
  for (const std::string& step : steps) {
    const size_t space = step.find(' ');
    notify(step.substr(0, space), space == std::string::npos ? "" : step.substr(space + 1));
  }
  const auto opened = std::chrono::steady_clock::now();
  gate->Open();
  const int total = 1 + static_cast<int>(steps.size());
  EXPECT_TRUE(testing::WaitFor([&] { return acked->load() >= total; }, 30s));
  ::testing::Test::RecordProperty(
      "handled_ms_" + uuid,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count()));
  Queued out;
  out.acked = acked->load();
  std::lock_guard lock(*mu);
  out.made = *made;
  return out;
}

// 40 rounds of an update, a delete and a create, then a delete, all queued
// behind one initialisation: only the last delete runs, and no agent is
// made meanwhile for the cloud being deleted.
TEST_F(Service, QueuedNotificationsThatLaterOnesSupersedeAreSkipped) {
  testing::LogCapture log;
  std::vector<std::string> steps;
  for (int i = 0; i < 40; ++i) {
    steps.push_back("UPDATE wrong-" + std::to_string(i));
    steps.push_back("DELETE");
    steps.push_back("CREATE right-" + std::to_string(i));
  }
  steps.push_back("DELETE");
  const Queued q = QueueBehindHungInit(service_, "cloud-rounds", steps);
  EXPECT_EQ(q.acked, 122);
  EXPECT_THAT(q.made, ::testing::IsEmpty());
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetCloudAgent("cloud-rounds") == nullptr; }));
  EXPECT_EQ(cc::GetTaskSchedulerInstance("cloud-rounds"), nullptr);
  EXPECT_TRUE(log.Contains(google::INFO, "UPDATE cloud - cloud-rounds skipped: a later notification of the cloud "
                                         "supersedes it"));
}

TEST_F(Service, OnlyLaterNotificationsThatSupersedeSkipQueuedOnes) {
  const struct {
    const char* uuid;
    std::vector<std::string> steps;
    std::vector<std::string> made;  // in order
    const char* agent;              // the agent left, "" for none
  } cases[] = {
      // Updates give way to a later update or create; a create stays.
      {"cloud-sup-1", {"UPDATE a", "UPDATE b", "CREATE c", "UPDATE d"}, {"c", "d"}, "d"},
      // A delete gives way to no create after it.
      {"cloud-sup-2", {"CREATE a", "DELETE", "CREATE b"}, {"b"}, "b"},
      {"cloud-sup-3", {"UPDATE a", "DELETE", "UPDATE b"}, {"b"}, "b"},
      {"cloud-sup-4", {"CREATE a", "UPDATE b"}, {"a", "b"}, "b"},
      {"cloud-sup-5", {"CREATE a", "DELETE", "DELETE"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    const Queued q = QueueBehindHungInit(service_, c.uuid, c.steps);
    EXPECT_EQ(q.acked, 1 + static_cast<int>(c.steps.size()));
    EXPECT_EQ(q.made, c.made);
    if (std::string(c.agent).empty()) {
      EXPECT_TRUE(testing::WaitFor([&] { return cc::GetCloudAgent(c.uuid) == nullptr; }));
    } else {
      EXPECT_TRUE(testing::WaitFor([&] {
        auto agent = cc::GetCloudAgent(c.uuid);
        return agent != nullptr && agent->GetCloudConfig().name() == c.agent;
      }));
      infra::Notification gone;
      gone.table = "cloud";
      gone.type = "DELETE";
      gone.uuid = c.uuid;
      service_->HandleNotification(std::move(gone), nullptr);
      EXPECT_TRUE(testing::WaitFor([&] { return cc::GetCloudAgent(c.uuid) == nullptr; }));
    }
  }
}

// A notification whose agent's initialisation waits on the cloud (here
// until it is stopped, as a wrong key's attempts or an account that does
// not answer would make it wait): a later notification of the cloud that
// supersedes it stops it and is handled without waiting for it, and the
// stopped one's agent is never served; a delete withdraws the cloud's agent
// as it arrives, so the deleted cloud answers nothing meanwhile. A later
// notification that does not supersede it (an update after a create) lets
// it run to its end.
TEST_F(Service, ALaterNotificationStopsTheInitialisationItSupersedes) {
  const struct {
    const char* uuid;
    const char* waiting;  // the notification whose initialisation waits
    const char* later;
    bool stops;
    const char* agent;  // the agent's name at the end, "" for none
  } cases[] = {
      {"cloud-stop-1", "UPDATE", "DELETE", true, ""},
      {"cloud-stop-2", "CREATE", "DELETE", true, ""},
      {"cloud-stop-3", "UPDATE", "UPDATE", true, "later"},
      {"cloud-stop-4", "UPDATE", "CREATE", true, "later"},
      {"cloud-stop-5", "CREATE", "UPDATE", false, "later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    testing::LogCapture log;
    const bool had_agent = std::string(c.waiting) == "UPDATE";
    if (had_agent) ASSERT_NE(AddAwsCloud(c.uuid, "first"), nullptr);
    const std::shared_ptr<HeldInit> held = HoldInitialisation(c.uuid);
    absl::Cleanup reset = [held] {
      held->gate->Open();
      ScriptedAgents::Get().OnMade(nullptr);
    };
    auto acked = std::make_shared<std::atomic<int>>(0);
    auto notify = [&](const std::string& type, const std::string& name) {
      service_->HandleNotification(CloudNotice(type, c.uuid, name), [acked] { ++*acked; });
    };
    notify(c.waiting, "waits");
    ASSERT_TRUE(testing::WaitFor([&] { return held->entered.load(); }));
    notify(c.later, "later");
    EXPECT_EQ(held->stop.stop_requested(), c.stops);
    if (std::string(c.later) == "DELETE") {
      EXPECT_EQ(cc::GetCloudAgent(c.uuid), nullptr) << "the deleted cloud's agent still serves";
      ::cc_health_req req;
      req.set_cc_id(c.uuid);
      EXPECT_EQ(Call<::cc_rsp>("cc_health_check", req).ret_status(), ::SYSERR_CC_AGENT_UNINITIALIZED);
    }
    if (c.stops) {
      // Nothing opens the gate but the stop.
      ASSERT_TRUE(testing::WaitFor([&] { return held->left.load(); })) << "the initialisation was not stopped";
      EXPECT_TRUE(held->stop_seen.load());
    } else {
      EXPECT_FALSE(held->left.load());
      held->gate->Open();
    }
    EXPECT_TRUE(testing::WaitFor([&] { return acked->load() == 2; }));
    if (std::string(c.agent).empty()) {
      EXPECT_TRUE(testing::WaitFor([&] {
        return cc::GetCloudAgent(c.uuid) == nullptr && cc::GetTaskSchedulerInstance(c.uuid) == nullptr;
      }));
    } else {
      EXPECT_TRUE(testing::WaitFor([&] {
        auto agent = cc::GetCloudAgent(c.uuid);
        return agent != nullptr && agent->GetCloudConfig().name() == c.agent;
      }));
      EXPECT_NE(cc::GetTaskSchedulerInstance(c.uuid), nullptr);
    }
    EXPECT_EQ(log.Contains(google::INFO, absl::StrFormat("%s cloud - %s stopped: a later notification of the cloud "
                                                         "supersedes it, its agent is dropped",
                                                         c.waiting, c.uuid)),
              c.stops);
    notify("DELETE", "");
    EXPECT_TRUE(testing::WaitFor([&] { return cc::GetTaskSchedulerInstance(c.uuid) == nullptr; }));
  }
}

// Notes, as a cloud's scheduler starts (on the thread that starts it),
// whether the cloud's agent could be found then: a call that found it
// would have found no scheduler to queue its request at.
class SchedulerStartWatch : public google::LogSink {
 public:
  explicit SchedulerStartWatch(const std::string& uuid)
      : uuid_(uuid), line_("Starting scheduler for cloud: " + uuid) {
    google::AddLogSink(this);
  }
  ~SchedulerStartWatch() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t message_len) override {
    if (std::string_view(message, message_len) != line_) return;
    const bool found = cc::GetCloudAgent(uuid_) != nullptr;
    std::lock_guard lock(mu_);
    starts_.push_back(found);
  }
  // For each start so far, whether the agent could be found.
  std::vector<bool> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  const std::string uuid_;
  const std::string line_;
  std::mutex mu_;
  std::vector<bool> starts_;
};

// A cloud's scheduler is there before its agent can be found, whichever
// notification makes the agent: a call served as the agent is registered
// is never refused for want of a scheduler.
TEST_F(Service, ACloudsSchedulerIsMadeBeforeItsAgentCanBeFound) {
  constexpr char kUuid[] = "cloud-order";
  auto vcenter = [&] {
    SaveCloud(Text<::Cloud>(std::string("uuid: \"") + kUuid + "\" name: \"order\" vtype: CLOUD_VCENTER tenant_uuid: \"admin\""));
    ASSERT_TRUE(testing::WaitFor([&] { return cc::GetTaskSchedulerInstance(kUuid) == nullptr; }));
  };
  auto deleted = [&] {
    DeleteCloud(kUuid);
    ASSERT_TRUE(testing::WaitFor([&] { return cc::GetTaskSchedulerInstance(kUuid) == nullptr; }));
  };
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"a new cloud", [] {}},
      {"a cloud made again after its delete", deleted},
      {"a vCenter cloud turned AWS", vcenter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    SchedulerStartWatch watch(kUuid);
    ASSERT_NE(AddAwsCloud(kUuid, "order"), nullptr);
    ASSERT_TRUE(testing::WaitFor([&] { return cc::GetTaskSchedulerInstance(kUuid) != nullptr; }));
    EXPECT_EQ(watch.starts(), std::vector<bool>{false}) << "the agent could be found before its scheduler was made";
  }
  deleted();
}

// An update that makes a cloud of another type AWS, superseded during its
// initialisation by one that makes it that type again, leaves neither agent
// nor scheduler: the scheduler made for the dropped agent goes with it.
TEST_F(Service, AnAwsAgentSupersededByAnotherTypeLeavesNoScheduler) {
  constexpr char kUuid[] = "cloud-superseded-type";
  testing::LogCapture log;
  const std::shared_ptr<HeldInit> held = HoldInitialisation(kUuid);
  absl::Cleanup reset = [held] {
    held->gate->Open();
    ScriptedAgents::Get().OnMade(nullptr);
  };
  auto acked = std::make_shared<std::atomic<int>>(0);
  service_->HandleNotification(CloudNotice("UPDATE", kUuid, "waits"), [acked] { ++*acked; });
  ASSERT_TRUE(testing::WaitFor([&] { return held->entered.load(); }));
  infra::Notification later;
  later.table = "cloud";
  later.type = "UPDATE";
  later.uuid = kUuid;
  later.config = std::make_shared<::Cloud>(
      Text<::Cloud>(std::string("uuid: \"") + kUuid + "\" name: \"vc\" vtype: CLOUD_VCENTER tenant_uuid: \"admin\""));
  service_->HandleNotification(std::move(later), [acked] { ++*acked; });
  ASSERT_TRUE(testing::WaitFor([&] { return acked->load() == 2; }));
  EXPECT_TRUE(log.Contains(google::INFO, "UPDATE cloud - cloud-superseded-type stopped: a later notification of "
                                         "the cloud supersedes it, its agent is dropped"));
  EXPECT_EQ(cc::GetCloudAgent(kUuid), nullptr);
  EXPECT_EQ(cc::GetTaskSchedulerInstance(kUuid), nullptr) << "the dropped agent's scheduler was left";
}

// The threads of the process now.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads of the process now by name, as "name xN, ...".
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) absl::StrAppend(&out, out.empty() ? "" : ", ", name, " x", n);
  return out;
}

// The threads of the process now whose name is (is not, with `named`
// false) one of `names`.
size_t ThreadsNamed(const std::set<std::string>& names, bool named = true) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    n += (names.count(name) > 0) == named ? 1 : 0;
  }
  return n;
}

// While no thread can be started, cloud notifications and requests are
// still taken: what finds no thread of a pool waits for the busy ones or
// runs on the caller's, and the role goes on. Once threads start again
// the work held back is done.
TEST_F(Service, CloudsAndRequestsAreTakenWhileNoThreadCanStart) {
  utils::FailThreadStartsForTest(1000000);
  absl::Cleanup reset = [] { utils::FailThreadStartsForTest(0); };
  auto acked = std::make_shared<std::atomic<int>>(0);
  constexpr int kClouds = 20;
  for (int i = 0; i < kClouds; ++i) {
    service_->HandleNotification(
        CloudNotice("CREATE", "cloud-nothread-" + std::to_string(i), "nothread-" + std::to_string(i)),
        [acked] { ++*acked; });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return acked->load() == kClouds; }));
  for (int i = 0; i < kClouds; ++i) {
    ASSERT_NE(cc::GetCloudAgent("cloud-nothread-" + std::to_string(i)), nullptr) << i;
    ASSERT_NE(cc::GetTaskSchedulerInstance("cloud-nothread-" + std::to_string(i)), nullptr) << i;
  }
  auto attach = [](const std::string& cookie, const std::string& ip) {
    return Text<::cc_attach_ip_req>("cc_id: \"cloud-nothread-0\" mac_addr: \"0a:00:00:00:00:09\" se_vm_uuid: \"se-nt\" "
                                    "vs_uuid: \"vs-nt\" cookie: \"" + cookie + "\" ip_pfx { ip_addr { addr: \"" + ip +
                                    "\" type: V4 } mask: 32 }");
  };
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach("ck-nt-1", "10.9.0.1")).ret_status(), ::SYSERR_SUCCESS);

  utils::FailThreadStartsForTest(0);
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach("ck-nt-2", "10.9.0.2")).ret_status(), ::SYSERR_SUCCESS);
  for (const char* cookie : {"ck-nt-1", "ck-nt-2"}) {
    EXPECT_TRUE(testing::WaitFor(
        [&] { return !Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", cookie).empty(); }))
        << cookie;
  }
  for (int i = 0; i < kClouds; ++i) {
    service_->HandleNotification(CloudNotice("DELETE", "cloud-nothread-" + std::to_string(i), ""), nullptr);
  }
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetTaskSchedulerInstance("cloud-nothread-19") == nullptr; }));
}

// 200 clouds created at once, each initialisation hung: the notifications
// take at most 64 threads; the rest wait their turn and are all handled.
TEST_F(Service, ABurstOfCloudCreatesTakesABoundedNumberOfThreads) {
  constexpr int kClouds = 200;
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<std::atomic<int>>(0);
  ScriptedAgents::Get().OnMade([gate, hung](ScriptedAgent& agent, std::stop_token) {
    if (agent.GetCloudConfig().uuid().rfind("cloud-burst-", 0) != 0) return;
    ++*hung;
    gate->Wait(60s);
  });
  absl::Cleanup reset = [gate] {
    gate->Open();
    ScriptedAgents::Get().OnMade(nullptr);
  };
  auto acked = std::make_shared<std::atomic<int>>(0);
  auto notify = [&](const std::string& type, int i) {
    service_->HandleNotification(CloudNotice(type, "cloud-burst-" + std::to_string(i), "burst-" + std::to_string(i)),
                                 [acked] { ++*acked; });
  };
  // Beside the burst the stack's own work goes on: cloud-0's reconcile,
  // every 100 ms here, on the schedulers' threads and the task runner's,
  // whose number follows that work (a scheduler's thread that ends its turn
  // just as the next one is posted has another started), and the stack's
  // first refreshes and answers, whose threads stay idle for a while after.
  // Those are not the burst's, and are left out of the count.
  const std::set<std::string> reconciles = {"kuv-cc-sched", "kuv-cc-runner", "kuv-cc-refresh", "kuv-cc-answers"};
  const size_t before = ThreadsNamed(reconciles, false);
  for (int i = 0; i < kClouds; ++i) notify("CREATE", i);
  ASSERT_TRUE(testing::WaitFor([&] { return hung->load() >= 64; }));
  // No more start while those hang.
  EXPECT_FALSE(testing::WaitFor([&] { return hung->load() > 64; }, 1s));
  EXPECT_EQ(ThreadsNamed({"kuv-cc-clouds"}), 64u);
  // A thread goes by its name once it runs: one just started is not told
  // from the burst's yet, and is waited for. Those of the burst stay while
  // the 64 hang.
  size_t during = 0;
  EXPECT_TRUE(testing::WaitFor([&] {
    during = ThreadsNamed(reconciles, false);
    return during <= before + 64;
  }, 5s)) << "threads " << before << " before, " << during << " during the burst: " << ThreadNames();
  gate->Open();
  EXPECT_TRUE(testing::WaitFor([&] { return acked->load() == kClouds; }, 60s));
  EXPECT_EQ(hung->load(), kClouds);
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_during", static_cast<int>(during));
  RecordProperty("threads_after", static_cast<int>(ProcessThreads()));
  for (int i = 0; i < kClouds; ++i) notify("DELETE", i);
  EXPECT_TRUE(testing::WaitFor([&] { return acked->load() == 2 * kClouds; }, 60s));
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetTaskSchedulerInstance("cloud-burst-0") == nullptr; }));
}

// However many clouds' initialisations hang, another cloud's notification
// is taken: while every thread of the cloud notifications is taken, the
// initialisations that ran longest give way (cut short, changing nothing)
// and are made again once threads are free. The threads stay bounded, and
// each hung cloud gets its agent once its initialisation ends.
TEST_F(Service, HungInitialisationsBeyondTheThreadsGiveWayToAnotherCloudsNotification) {
  for (const int clouds : {70, 200}) {
    SCOPED_TRACE(std::to_string(clouds) + " initialisations hang");
    const std::string prefix = "cloud-giveway-" + std::to_string(clouds) + "-";
    auto gate = std::make_shared<Gate>();
    auto hanging = std::make_shared<std::atomic<int>>(0);
    auto cut = std::make_shared<std::atomic<int>>(0);
    ScriptedAgents::Get().OnMade([=](ScriptedAgent& agent, std::stop_token stop) {
      if (agent.GetCloudConfig().uuid().rfind(prefix, 0) != 0) return;
      ++*hanging;
      absl::Cleanup left = [hanging] { --*hanging; };
      for (int i = 0; i < 12000 && !gate->Wait(10ms); ++i) {
        if (stop.stop_requested()) {
          // As the AWS agent's cut initialisation: nothing published.
          agent.SetCloudStatus(::CLOUD_STATE_IN_PROGRESS, "");
          ++*cut;
          return;
        }
      }
    });
    absl::Cleanup reset = [gate] {
      gate->Open();
      ScriptedAgents::Get().OnMade(nullptr);
    };
    const std::string healthy = "cloud-giveway-healthy-" + std::to_string(clouds);
    ASSERT_NE(AddAwsCloud(healthy, "healthy-old"), nullptr);
    auto acked = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < clouds; ++i) {
      service_->HandleNotification(CloudNotice("CREATE", prefix + std::to_string(i), "gw-" + std::to_string(i)),
                                   [acked] { ++*acked; });
    }
    ASSERT_TRUE(testing::WaitFor([&] { return hanging->load() >= 64; }));

    // Taken while they hang: another cloud's update.
    service_->HandleNotification(CloudNotice("UPDATE", healthy, "healthy-new"), [acked] { ++*acked; });
    EXPECT_TRUE(testing::WaitFor([&] {
      auto agent = cc::GetCloudAgent(healthy);
      return agent != nullptr && agent->GetCloudConfig().name() == "healthy-new";
    }, 30s));
    EXPECT_GT(cut->load(), 0);
    EXPECT_LE(ThreadsNamed({"kuv-cc-clouds"}), 64u) << ThreadNames();
    EXPECT_LE(hanging->load(), 64);

    // Once the hung initialisations end, every cloud has its agent.
    gate->Open();
    EXPECT_TRUE(testing::WaitFor([&] { return acked->load() == clouds + 1; }, 60s)) << acked->load();
    for (int i = 0; i < clouds; ++i) {
      const std::string uuid = prefix + std::to_string(i);
      auto agent = cc::GetCloudAgent(uuid);
      ASSERT_NE(agent, nullptr) << uuid;
      EXPECT_TRUE(cc::AgentReady(*agent)) << uuid;
      ASSERT_NE(cc::GetTaskSchedulerInstance(uuid), nullptr) << uuid;
    }
    RecordProperty("cut_" + std::to_string(clouds), cut->load());
    for (int i = 0; i < clouds; ++i) {
      service_->HandleNotification(CloudNotice("DELETE", prefix + std::to_string(i), ""), [acked] { ++*acked; });
    }
    service_->HandleNotification(CloudNotice("DELETE", healthy, ""), [acked] { ++*acked; });
    EXPECT_TRUE(testing::WaitFor([&] { return acked->load() == 2 * (clouds + 1); }, 60s));
  }
}

TEST_F(Service, ProxyChangesReachAgentsByWhereTheirProxyCameFrom) {
  auto plain = AddAwsCloud("cloud-px-none", "px-none");
  auto own = AddAwsCloud("cloud-px-own", "px-own",
                         R"(proxy_configuration { host: "own.proxy" port: 8080 username: "o" password: "cloudsecret" })");
  EXPECT_EQ(own->GetProxy().provider, "cloud");
  EXPECT_EQ(plain->GetProxy().provider, "");
  const size_t plain_before = plain->Refreshes().size();
  const size_t own_before = own->Refreshes().size();

  auto sys = Text<::SystemConfiguration>(
      R"(uuid: "sys-1" proxy_configuration { host: "proxy.example" port: 3128 username: "u" password: "syssecret" })");
  SaveObject("systemconfiguration", sys, "sys-1");
  ASSERT_TRUE(plain->WaitForRefreshes(plain_before + 1));
  ASSERT_TRUE(own->WaitForRefreshes(own_before + 1));
  EXPECT_TRUE(plain->Refreshes().back()) << "a proxy taken over forces a refresh";
  EXPECT_FALSE(own->Refreshes().back()) << "the cloud's own proxy stays";
  EXPECT_EQ(plain->GetProxy().provider, "syscfg");
  EXPECT_EQ(own->GetProxy().proxy->host(), "own.proxy");

  const std::string log = ReadFile(LogDir() / "cc_agent_go_px-none.log");
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "msg=\"Proxy configuration changed, old <nil>, new {host:proxy.example port:3128 username:u}\""));
  EXPECT_THAT(log, ::testing::HasSubstr("level=info"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("syssecret")));

  // The same proxy again changes nothing; dropping it clears the taken one.
  SaveObject("systemconfiguration", sys, "sys-1");
  ASSERT_TRUE(plain->WaitForRefreshes(plain_before + 2));
  // Each cloud's refresh of this change before the next: two changes that
  // reach a cloud while its refresh is pending may be refreshed as one.
  ASSERT_TRUE(own->WaitForRefreshes(own_before + 2));
  EXPECT_FALSE(plain->Refreshes().back());
  sys.clear_proxy_configuration();
  SaveObject("systemconfiguration", sys, "sys-1");
  ASSERT_TRUE(plain->WaitForRefreshes(plain_before + 3));
  ASSERT_TRUE(own->WaitForRefreshes(own_before + 3));
  EXPECT_TRUE(plain->Refreshes().back());
  EXPECT_FALSE(own->Refreshes().back());
  EXPECT_EQ(plain->GetProxy().provider, "");
  EXPECT_FALSE(plain->GetProxy().proxy.has_value());
  EXPECT_THAT(ReadFile(LogDir() / "cc_agent_go_px-none.log"),
              ::testing::HasSubstr("Proxy configuration deleted, old {host:proxy.example port:3128 username:u}"));
}

TEST_F(Service, ACloudNameCannotPlaceItsLogOutsideTheLogDirectory) {
  auto agent = AddAwsCloud("cloud-dots", "../x");
  EXPECT_EQ(agent->GetAgentLogger()->path(), (LogDir() / "cc_agent_go_.._x.log").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(LogDir() / "cc_agent_go_.._x.log"));
  EXPECT_FALSE(std::filesystem::exists(stack_->root() / "var/log/x.log"));
  // A link placed where the log goes is not followed.
  std::filesystem::remove(LogDir() / "cc_agent_go_linked.log");  // left by a repeated run
  std::filesystem::create_symlink(stack_->root() / "var/log/elsewhere.log", LogDir() / "cc_agent_go_linked.log");
  auto linked = AddAwsCloud("cloud-linked", "linked");
  EXPECT_EQ(linked->GetAgentLogger()->path(), "");
  EXPECT_FALSE(std::filesystem::exists(stack_->root() / "var/log/elsewhere.log"));
  const auto mode = std::filesystem::status(LogDir() / "cc_agent_go_.._x.log").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

TEST_F(Service, AFullSchedulerQueueIsAnsweredAsAFailure) {
  auto agent = AddAwsCloud("cloud-full", "full");
  auto gate = std::make_shared<Gate>();
  auto attach_held = std::make_shared<std::atomic<bool>>(false);
  // The attach's generation blocks the scheduler's loop until the gate
  // opens. Only the attach's: a reconcile of the fixture's loop may be the
  // cloud's first batch, and would leave the attach in the queue.
  agent->generator().SetScript([gate, attach_held](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
    if (std::any_of(batch.begin(), batch.end(), [](const cc::RequestPtr& r) { return r->GetType() == cc::kAttachIp; })) {
      *attach_held = true;
      gate->Wait();
    }
    return a.generator().DefaultTasks(batch);
  });
  absl::Cleanup open = [&] { gate->Open(); };
  auto scheduler = cc::GetTaskSchedulerInstance("cloud-full");
  ASSERT_NE(scheduler, nullptr);
  auto first = Text<::cc_attach_ip_req>(R"(cc_id: "cloud-full" mac_addr: "m" se_vm_uuid: "se-f")");
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", first).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([&] { return attach_held->load(); }));  // the loop now waits on the cloud
  // Filled up to its capacity; the reconcile loop may have put one in too.
  size_t queued = 0;
  while (scheduler->QueueRequest(std::make_shared<cc::ReconcileRequest>("cloud-full", ::CLOUD_AWS))) {
    ASSERT_LE(++queued, cc::kLoopQueueCapacity);
  }
  EXPECT_GE(queued, cc::kLoopQueueCapacity - 1);
  auto refused = Text<::cc_detach_ip_req>(R"(cc_id: "cloud-full" se_vm_uuid: "se-f")");
  const auto rsp = Call<::cc_rsp>("cc_detach_ip", refused);
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_FAILURE);
  EXPECT_EQ(rsp.ret_string(), "request not queued on cloud cloud-full");
  gate->Open();
  DeleteCloud("cloud-full");  // a repeated run starts with an empty queue
  EXPECT_TRUE(testing::WaitFor([] { return cc::GetTaskSchedulerInstance("cloud-full") == nullptr; }));
}

// A cloud whose work does not end (its generation hangs here) holds at most
// the bound of requests waiting for their turn: each one more is answered
// busy at once, reconciles aside, and once the work ends it takes requests
// again.
TEST_F(Service, ACloudWhoseWorkHangsHoldsABoundedBacklog) {
  auto agent = AddAwsCloud("cloud-hang", "hang");
  auto gate = std::make_shared<Gate>();
  auto attach_held = std::make_shared<std::atomic<bool>>(false);
  // Only the attach's batch waits: a reconcile of the fixture's loop may
  // come first, and is not the work that hangs.
  agent->generator().SetScript([gate, attach_held](const std::vector<cc::RequestPtr>& batch, ScriptedAgent& a) {
    if (std::any_of(batch.begin(), batch.end(), [](const cc::RequestPtr& r) { return r->GetType() == cc::kAttachIp; })) {
      *attach_held = true;
      gate->Wait();
    }
    return a.generator().DefaultTasks(batch);
  });
  absl::Cleanup open = [&] {
    gate->Open();
    DeleteCloud("cloud-hang");
  };
  auto attach = [](int i) {
    return Text<::cc_attach_ip_req>("cc_id: \"cloud-hang\" mac_addr: \"m\" se_vm_uuid: \"se-h\" cookie: \"ck-hang-" +
                                    std::to_string(i) + "\"");
  };
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach(0)).ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor([&] { return attach_held->load(); }));  // the loop now waits on the cloud
  for (int i = 1; i <= kMaxWaiting; ++i) {
    const auto rsp = Call<::cc_rsp>("cc_attach_ip", attach(i));
    ASSERT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << i << ": " << rsp.ret_string();
  }
  for (int i = 0; i < 3; ++i) {
    const auto rsp = Call<::cc_rsp>("cc_attach_ip", attach(100 + i));
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_FAILURE);
    EXPECT_EQ(rsp.ret_string(), "request not queued on cloud cloud-hang: 20 requests already wait there");
  }
  auto scheduler = cc::GetTaskSchedulerInstance("cloud-hang");
  ASSERT_NE(scheduler, nullptr);
  EXPECT_TRUE(scheduler->QueueRequest(std::make_shared<cc::ReconcileRequest>("cloud-hang", ::CLOUD_AWS)));
  gate->Open();
  // The waiting requests go as batches; then requests are taken again.
  ASSERT_TRUE(testing::WaitFor([&] { return !scheduler->Backlogged() && scheduler->Idle(); }));
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach(200)).ret_status(), ::SYSERR_SUCCESS);
}

TEST_F(Service, UpdateVipAnswers) {
  auto agent = AddAwsCloud("cloud-upd", "upd");
  // An allocation answered by its task.
  auto alloc = Text<::cc_update_vip_req>(
      R"(cc_id: "cloud-upd" tenant_uuid: "t" vs_uuid: "vs-u" new { alloc_vip: true vip_subnet: "subnet-ok" })");
  auto got = Call<::cc_update_vip_rsp>("cc_update_vip", alloc);
  EXPECT_EQ(got.ret_status(), ::SYSERR_SUCCESS);
  EXPECT_EQ(got.ret_string(), "allocated in subnet-ok");
  EXPECT_EQ(got.alloced_vip().addr(), "10.9.9.9");

  // Answered at once: the addresses given, and where they lie only from an
  // agent that knows its subnets.
  auto now = Text<::cc_update_vip_req>(R"(cc_id: "cloud-upd" tenant_uuid: "t" vs_uuid: "vs-u"
      new { vip { addr: "10.8.0.1" type: V4 } fip { addr: "52.8.0.1" type: V4 } kuv_alloced_fip: true })");
  got = Call<::cc_update_vip_rsp>("cc_update_vip", now);
  EXPECT_EQ(got.ret_status(), ::SYSERR_FAILURE);
  EXPECT_EQ(got.ret_string(), "Agent not found for cloud cloud-upd");
  EXPECT_EQ(got.alloced_vip().addr(), "10.8.0.1");
  EXPECT_EQ(got.alloced_fip().addr(), "52.8.0.1");
  EXPECT_TRUE(got.kuv_alloced_fip());
  EXPECT_FALSE(got.has_kuv_alloced_vip());
  auto novip = Text<::cc_update_vip_req>(R"(cc_id: "cloud-upd" tenant_uuid: "t" vs_uuid: "vs-u" new { })");
  got = Call<::cc_update_vip_rsp>("cc_update_vip", novip);
  EXPECT_EQ(got.ret_status(), ::SYSERR_FAILURE);
  EXPECT_EQ(got.ret_string(), "Vip not found in req");
}

TEST_F(Service, UpdateVipWaitsThatGetNoReplyLeaveTheRunnerFree) {
  auto agent = AddAwsCloud("cloud-wait", "wait");
  auto gate = std::make_shared<Gate>();
  agent->generator().SetGate(gate);
  // More waits than the runner has workers; each gives up before its
  // allocation answers.
  for (int i = 0; i < 17; ++i) {
    auto req = Text<::cc_update_vip_req>(R"(cc_id: "cloud-wait" tenant_uuid: "t" vs_uuid: "vs-w" new { alloc_vip: )"
                                         R"(true vip_subnet: "subnet-w)" + std::to_string(i) + R"(" })");
    const auto rsp = Call<::cc_update_vip_rsp>("cc_update_vip", req);
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_FAILURE) << i;
    EXPECT_THAT(rsp.ret_string(), ::testing::StartsWith(R"(UpdateVip timed out for request cc_id: "cloud-wait")")) << i;
  }
  // The allocations answer now, to handlers long gone.
  gate->Open();
  auto attach = Text<::cc_attach_ip_req>(R"(cc_id: "cloud-wait" mac_addr: "m" se_vm_uuid: "se-w" vs_uuid: "vs-w"
      cookie: "ck-after-waits" ip_pfx { ip_addr { addr: "10.6.0.1" type: V4 } mask: 32 })");
  EXPECT_EQ(Call<::cc_rsp>("cc_attach_ip", attach).ret_status(), ::SYSERR_SUCCESS);
  EXPECT_TRUE(testing::WaitFor(
      [] { return !Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-after-waits").empty(); }, 20s));
  for (int i = 0; i < 17; ++i) {
    EXPECT_TRUE(Journal::Get().WaitFor("end:updatevip:subnet-w" + std::to_string(i))) << i;
  }
}

TEST_F(Service, NothingIsReconciledWhileAnUpgradeRuns) {
  auto zero = ScriptedAgents::Get().Latest("cloud-0");
  ASSERT_NE(zero, nullptr);
  auto reconciles = [&] {
    int n = 0;
    for (const auto& batch : zero->generator().Batches()) {
      for (const auto& r : batch) n += r->GetType() == cc::kReconcile;
    }
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return reconciles() > 0; })) << "the loop reconciles ready AWS clouds";
  const auto marker = stack_->root() / "var/lib/kuv/etc/se_upgrade_in_progress";
  std::filesystem::create_directories(marker.parent_path());
  { std::ofstream(marker) << "1"; }
  // Two passes see the marker; what was queued before has run by the end of
  // the second's wait.
  CountingInfra& infra = **infra_;
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 2));
  ASSERT_TRUE(testing::WaitFor([&] { return cc::GetTaskSchedulerInstance("cloud-0") != nullptr; }));
  const int during = reconciles();
  ASSERT_TRUE(infra.WaitAsked(infra.asked() + 3));
  EXPECT_EQ(reconciles(), during);
  std::filesystem::remove(marker);
  EXPECT_TRUE(testing::WaitFor([&] { return reconciles() > during; }));
}

// The wire form of one attach call and its reply, written out by hand, so
// that this worker's client and server cannot agree on a wrong one.
TEST_F(Service, WireFormOfAnAttachAndItsReply) {
  const std::string description_file = "cloud_connector_rpc.proto";
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  // cc_attach_ip_req{mac_addr:"m" se_vm_uuid:"s"} and its description.
  const std::string payload = bytes({0x12, 0x01, 'm', 0x1A, 0x01, 's'}) + bytes({0x82, 0xA6, 0x1D, 0x19}) +
                              description_file + bytes({0x8A, 0xA6, 0x1D, 0x0D}) + "CcAttachIpReq";
  ASSERT_EQ(payload.size(), 52u);
  ::cc_attach_ip_req req;
  req.set_mac_addr("m");
  req.set_se_vm_uuid("s");
  auto ours = infra::ProtobufSerialize(&req);
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*ours, payload);

  const std::string request_task = bytes({0x0A, 0x01, 't', 0x12, 0x01, 'w', 0x18, 0x01, 0x22, 0x52, 0x08, 0x00,
                                          0x12, 0x0C}) +
                                   "cc_attach_ip" + bytes({0x1A, 0x34}) + payload +
                                   bytes({0x22, 0x07}) + "q-wire1" + bytes({0x2A, 0x01, 'x'});
  // Sent as a caller would: enqueued raw on the service's queue.
  auto task = std::make_unique<::TaskBase>();
  ASSERT_TRUE(task->ParseFromString(request_task));
  ASSERT_EQ(task->SerializeAsString(), request_task);
  infra::ClientSideTaskHandler handler(tq_, std::move(task), "cloud_connector_go", false, 10);
  ASSERT_TRUE(handler.EnqueueTask().ok());
  infra::RedisClient raw(stack_->shard().host(), stack_->shard().port());
  const std::vector<std::string> list = {"q:q-wire1"};
  auto popped = raw.BRPop(list, 10s);
  ASSERT_TRUE(popped.ok()) << popped.status();
  // cc_rsp{ret_status:SYSERR_SUCCESS} and its description.
  const std::string reply_payload = bytes({0x08, 0x00}) + bytes({0x82, 0xA6, 0x1D, 0x19}) + description_file +
                                    bytes({0x8A, 0xA6, 0x1D, 0x05}) + "CcRsp";
  ASSERT_EQ(reply_payload.size(), 40u);
  ::TaskBase reply;
  ASSERT_TRUE(reply.ParseFromString(popped->second));
  // The reply's own id is fresh; the rest is fixed.
  const std::string id = reply.uuid();
  ASSERT_EQ(id.size(), 36u);
  const std::string expected = bytes({0x0A, 0x24}) + id + bytes({0x12, 0x0F}) + "cc-service-node" +
                               bytes({0x18, 0x02, 0x2A, 0x3D, 0x0A, 0x01, 't', 0x10, 0x00, 0x1A, 0x0C}) +
                               "cc_attach_ip" + bytes({0x22, 0x28}) + reply_payload;
  EXPECT_EQ(popped->second, expected);
}


TEST_F(Service, RequestsWhoseCallersStoppedWaitingAreNotCarriedOut) {
  auto agent = AddAwsCloud("cloud-late", "late");
  testing::LogCapture log;
  const auto attach = [](const std::string& vip) {
    return Text<::cc_attach_ip_req>(R"(cc_id: "cloud-late" mac_addr: "m" se_vm_uuid: "se-l" vs_uuid: "vs-l" cookie: "ck-)" +
                                    vip + R"(" ip_pfx { ip_addr { addr: ")" + vip + R"(" type: V4 } mask: 32 })");
  };
  // An attach waits 70 s for its acknowledgement: one queued 75 s ago has
  // no caller any more (the task queue drops it unrun, and says so), one
  // queued 60 s ago still has.
  SentAgo<::cc_rsp>("cc_attach_ip", attach("10.0.20.1"), 75s, /*answered=*/false);
  const auto kept = SentAgo<::cc_rsp>("cc_attach_ip", attach("10.0.20.2"), 60s);
  EXPECT_EQ(kept.ret_status(), ::SYSERR_SUCCESS);
  ASSERT_TRUE(testing::WaitFor(
      [] { return !Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-10.0.20.2").empty(); }, 20s));

  // An allocation whose caller is gone is neither queued nor waited for.
  auto alloc = Text<::cc_update_vip_req>(
      R"(cc_id: "cloud-late" tenant_uuid: "t" vs_uuid: "vs-l" new { alloc_vip: true vip_subnet: "subnet-late" })");
  SentAgo<::cc_update_vip_rsp>("cc_update_vip", alloc, 71s, /*answered=*/false);

  // Only the attach whose caller waited made work.
  for (const auto& batch : agent->generator().Batches()) {
    for (const auto& r : batch) {
      EXPECT_NE(testing::RequestLabel(*r), "attach:10.0.20.1");
      EXPECT_NE(testing::RequestLabel(*r), "updatevip:subnet-late");
    }
  }
  EXPECT_TRUE(Statuses<::SeVmAttachIpStatus>("NotifySeVmAttachIpStatus", "ck-10.0.20.1").empty());
  // Said by the task queue, in lines that count such calls (queued, by
  // their stamps, before its run began).
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return log.Contains(google::GLOG_WARNING,
                            "calls queued before this run's start were not run: the store's clock says their callers' "
                            "waits are over");
      },
      20s));
  DeleteCloud("cloud-late");
}

}  // namespace
}  // namespace kuv::cc_service_test
